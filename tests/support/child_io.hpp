// SPDX-License-Identifier: MIT
// Plumbing shared by the runners: pipes, the exec step that runs in a forked child, and the
// parent's collection of a child's output and status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/run.hpp"

namespace crate_warden::test::detail {

/// A descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

/// A close-on-exec pipe; aborts when none can be made (a broken test machine).
struct Pipe {
  Fd read, write;
};
Pipe makePipe();

/// Everything exec needs, prepared before fork so that the child only calls
/// async-signal-safe functions.
class ExecPlan {
 public:
  ExecPlan(const std::vector<std::string>& argv, const RunOptions& options);
  /// Empty when argv[0] could not be found.
  const std::string& path() const { return path_; }
  /// In the child: changes directory and execs; returns the errno of the failure.
  int tryExec() const;

 private:
  std::string path_;
  std::string cwd_;
  std::vector<std::string> argvStore_, envStore_;
  std::vector<char*> argv_, envp_;
};

/// In the child: default signal dispositions and an empty signal mask, standard input from
/// /dev/null, standard output and error to the given pipe ends, and every other descriptor
/// marked close-on-exec.
void redirectChildIo(int outFd, int errFd);

/// In the parent: reads the child's output pipes and `extraFd` (when not -1, into *extra)
/// until the child ends, killing its process group once `timeout` has passed.
RunResult collectChild(pid_t pid, Fd out, Fd err, Fd extraFd, std::string* extra,
                       std::chrono::milliseconds timeout);

}  // namespace crate_warden::test::detail
