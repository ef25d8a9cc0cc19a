// SPDX-License-Identifier: MIT
#include "tests/support/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "tests/support/child_io.hpp"

#ifndef CW_BINARY_DIR
#error "CW_BINARY_DIR must name the build directory"
#endif

namespace crate_warden::test {

using detail::Fd;

std::string crateWardenBinary() { return std::string(CW_BINARY_DIR) + "/cmd/crate_warden/crate_warden"; }

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  // Built before the fork: in the child of a threaded process, an allocation could block on a lock
  // that another thread held at the fork.
  detail::ExecPlan plan(argv, options);
  auto out = detail::makePipe();
  auto err = detail::makePipe();
  auto execErr = detail::makePipe();
  pid_t pid = ::fork();
  if (pid < 0) {
    RunResult r;
    r.startError = fmt::format("fork: {}", std::strerror(errno));
    return r;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    detail::redirectChildIo(out.write.get(), err.write.get());
    // Comes back only when the exec failed, with the errno that the parent reads from this pipe.
    int e = plan.tryExec();
    [[maybe_unused]] auto n = ::write(execErr.write.get(), &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also in the parent, so a kill of the group cannot race the child's call
  // While the parent held these write ends open, its reads would never reach end of file.
  out.write.reset();
  err.write.reset();
  execErr.write.reset();
  std::string execErrno;
  RunResult r = detail::collectChild(pid, std::move(out.read), std::move(err.read), std::move(execErr.read),
                                     &execErrno, options.timeout);
  // A whole int here means the exec failed. Exit status 127 alone could also come from a program
  // that ran and returned it.
  if (execErrno.size() == sizeof(int)) {
    int e = 0;
    std::memcpy(&e, execErrno.data(), sizeof e);
    r.startError = fmt::format("exec {}: {}", argv.empty() ? "" : argv[0], std::strerror(e));
  }
  return r;
}

RunResult runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    std::chrono::milliseconds timeout) {
  return runBinaryIn("", args, env, timeout);
}

RunResult runBinaryIn(const std::string& cwd, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{crateWardenBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // inheritEnv stays false, so an empty env gives the program an empty environment.
  RunOptions options;
  options.env = env;
  options.cwd = cwd;
  options.timeout = timeout;
  return runProgram(argv, options);
}

std::string describe(const RunResult& r) {
  std::string status;
  // The order matters: a failed exec also leaves an exit status, and a timeout ends in SIGKILL,
  // which would otherwise read as an ordinary signal death.
  if (!r.startError.empty()) {
    status = "not started: " + r.startError;
  } else if (r.timedOut) {
    status = "timed out";
  } else if (r.signal != 0) {
    status = fmt::format("killed by signal {} ({})", r.signal, ::strsignal(r.signal));
  } else {
    status = fmt::format("exit status {}", r.exitCode);
  }
  return fmt::format("{}\n--- stdout ---\n{}--- stderr ---\n{}", status, r.out, r.err);
}

namespace {

// The text of a small /proc file; empty when it cannot be read, as when its process ends
// between the listing and the read (the read then fails with ESRCH).
std::string readProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  // Reads to end of file because /proc files report a size of 0; a read error also ends the loop
  // and keeps what came before it.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

std::string statesOfRunsNaming(const std::string& needle) {
  std::string states;
  std::error_code ec;
  // With ec, a failure to list /proc ends the scan instead of throwing.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Arguments in cmdline are separated by NUL bytes, so a needle with a space matches only
    // inside one argument.
    if (readProcFile("/proc/" + pid + "/cmdline").find(needle) == std::string::npos) continue;
    const std::string line = readProcFile("/proc/" + pid + "/stat");
    // The name may itself hold parentheses, hence the last ')'. In "4711 (crate_warden) S 1", open
    // is 5, close is 18 and the state letter is at 20.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    // The kernel cuts this name to 15 characters; crate_warden has 12, so it compares whole.
    if (line.substr(open + 1, close - open - 1) == "crate_warden") states += line[close + 2];
  }
  return states;
}

}  // namespace crate_warden::test
