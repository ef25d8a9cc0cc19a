// SPDX-License-Identifier: MIT
#include "tests/support/child_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

// Carries a child process from prepared arguments to a collected result. ExecPlan resolves the
// program and builds the argument and environment arrays before the fork; in the child,
// redirectChildIo sets up descriptors and signals, then tryExec replaces the process image. The
// parent passes the pipes' read ends to collectChild, which owns them from then on, gathers output
// until the child ends or time runs out, and reaps it.
extern char** environ;

namespace crate_warden::test::detail {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

// Gives up ownership without closing, which is what lets a move leave the source empty and its
// destructor harmless.
int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

namespace {

// A name with a slash is returned unchecked, so a bad one only fails at exec. An empty PATH entry
// means the current directory.
std::string findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* pathVar = std::getenv("PATH");
  std::string dirs = pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The "<=" keeps a trailing empty entry: "/bin:" has length 5, and the second round starts at 5
  // and tries ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

ExecPlan::ExecPlan(const std::vector<std::string>& argv, const RunOptions& options)
    : cwd_(options.cwd), argvStore_(argv) {
  if (!argv.empty()) path_ = findInPath(argv[0]);
  // Inherited variables first, given ones replace them by name.
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  // The last value wins but the first position stays: inherited A=1, B=2 with a given A=3 yields
  // A=3, B=2.
  auto put = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (!byName.contains(name)) order.push_back(name);
    byName[name] = entry;
  };
  if (options.inheritEnv) {
    for (char** e = environ; e && *e; ++e) put(*e);
  }
  for (const auto& e : options.env) put(e);
  for (const auto& name : order) envStore_.push_back(byName[name]);
  // These arrays point into the stored strings, so both stores must be complete before this and
  // stay unchanged afterwards.
  for (auto& a : argvStore_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : envStore_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

int ExecPlan::tryExec() const {
  if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) return errno;
  if (path_.empty()) return ENOENT;
  ::execve(path_.c_str(), argv_.data(), envp_.data());
  return errno;
}

void redirectChildIo(int outFd, int errFd) {
  // Ignored signals stay ignored across exec, and the mask is inherited: a test that ignores
  // SIGPIPE or blocks SIGTERM must not pass that on to the program under test.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = ::open("/dev/null", O_RDONLY);
  // If descriptor 0 was closed, open returns 0 itself, and closing it here would undo the
  // redirection.
  if (null >= 0 && null != 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

namespace {

// Reads what is available; false once the pipe is at its end (or broken).
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty for now but still open; this result needs a non-blocking descriptor, otherwise read
    // would wait.
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

RunResult collectChild(pid_t pid, Fd out, Fd err, Fd extraFd, std::string* extra,
                       std::chrono::milliseconds timeout) {
  RunResult r;
  std::string scratch;
  struct Stream {
    Fd fd;
    std::string* into;
  };
  std::vector<Stream> streams;
  streams.push_back({std::move(out), &r.out});
  streams.push_back({std::move(err), &r.err});
  if (extraFd.get() >= 0) streams.push_back({std::move(extraFd), extra ? extra : &scratch});
  for (auto& s : streams) ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);

  // The pidfd tells us when the child itself has ended, even while a grandchild still holds
  // the pipes open.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool exited = false;
  while (!exited) {
    std::vector<pollfd> pfds;
    std::vector<Stream*> polled;
    for (auto& s : streams) {
      // A stream at its end has been reset to -1; polling its hung-up pipe again would return at
      // once and spin.
      if (s.fd.get() < 0) continue;
      pfds.push_back({s.fd.get(), POLLIN, 0});
      polled.push_back(&s);
    }
    // Added last, so pfds[i] still matches polled[i] and back() is the pidfd.
    if (pidfd.get() >= 0) pfds.push_back({pidfd.get(), POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    // The group kill reaches grandchildren only if the child leads its own group; the second kill
    // covers the child either way. waitpid below still reaps it.
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    // Without a pidfd, wake up now and then to look for the child's end.
    int wait = pidfd.get() >= 0 ? static_cast<int>(left.count()) : std::min<int>(20, left.count());
    int n = ::poll(pfds.data(), pfds.size(), wait);
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (pfds[i].revents != 0 && !drain(polled[i]->fd.get(), *polled[i]->into)) polled[i]->fd.reset();
    }
    if (pidfd.get() >= 0) {
      exited = pfds.back().revents != 0;
    } else {
      // WNOWAIT leaves the child reapable for the waitpid below, and si_pid stays 0 while it is
      // still running.
      siginfo_t info{};
      exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Everything the child wrote before it ended is in the pipes now.
  for (auto& s : streams) {
    // A grandchild may still hold the write end, so this stops at EAGAIN instead of waiting for
    // end of file.
    if (s.fd.get() >= 0) drain(s.fd.get(), *s.into);
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace crate_warden::test::detail
