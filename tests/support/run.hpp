// SPDX-License-Identifier: MIT
// Running programs from tests: the built crate_warden binary or any other program, with an
// exact environment, no standard input, both output streams captured and a hard timeout.
#pragma once

#include <chrono>
#include <utility>
#include <string>
#include <vector>

namespace crate_warden::test {

/// How a child ended and what it wrote.
struct RunResult {
  std::string out;          ///< everything written to standard output
  std::string err;          ///< everything written to standard error
  int exitCode = -1;        ///< the exit status, -1 when the child did not exit normally
  int signal = 0;           ///< the signal that ended the child, 0 when it exited
  bool timedOut = false;    ///< the child was killed because it ran past its timeout
  std::string startError;   ///< why the program could not be started ("" when it was)

  bool exitedWith(int code) const { return signal == 0 && !timedOut && exitCode == code; }
};

/// The environment and limits of a run. (Set fields by name after declaring it: g++ 12 warns
/// about designated initializers that leave fields out.)
struct RunOptions {
  RunOptions() = default;
  explicit RunOptions(std::vector<std::string> env_, bool inheritEnv_ = false, std::string cwd_ = "")
      : env(std::move(env_)), inheritEnv(inheritEnv_), cwd(std::move(cwd_)) {}

  /// "NAME=value" entries. The child sees exactly these unless inheritEnv is set, in which case
  /// they are added to (and override) the test process's own environment.
  std::vector<std::string> env;
  bool inheritEnv = false;
  /// The child's working directory; "" keeps the test's.
  std::string cwd;
  /// The child and its process group are killed with SIGKILL after this long.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

/// The default timeout of runBinary.
inline constexpr std::chrono::milliseconds kDefaultTimeout{std::chrono::seconds(60)};

/// The path of the built crate_warden executable.
std::string crateWardenBinary();

/// Runs argv (argv[0] is a path, or a name looked up in PATH) with standard input from
/// /dev/null, in its own process group.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Runs the built crate_warden binary with args, exactly the environment env, and a timeout.
RunResult runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    std::chrono::milliseconds timeout = kDefaultTimeout);

/// runBinary in the working directory cwd.
RunResult runBinaryIn(const std::string& cwd, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {},
                      std::chrono::milliseconds timeout = kDefaultTimeout);

/// A readable account of a result for failure messages: status, stdout and stderr.
std::string describe(const RunResult& r);

/// The state letters (/proc/PID/stat) of the crate_warden processes whose command line holds
/// needle, one per process: other runs on the machine are not counted. "" when there is none.
std::string statesOfRunsNaming(const std::string& needle);

}  // namespace crate_warden::test
