// SPDX-License-Identifier: MIT
// Running a test function or a program in a forked child with its own mount namespace
// (fixture account files, tmpfs and bind mounts), optionally its own PID namespace, and
// optionally without the capabilities that let root ignore permission bits.
//
// A function's GoogleTest failures (EXPECT_*, ASSERT_*, uncaught exceptions) travel back over a
// pipe and are reported in the parent at their file and line. The child holds only the forking
// thread: a worker pool created before the fork has no threads there (the shared pool starts
// afresh in a child), and locks held by other threads at the fork stay held. ThreadSanitizer
// cannot follow a child that starts threads after the test process has started some: under it,
// keep threads out of children or run such tests one per process (as ctest does).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run.hpp"

namespace crate_warden::test {

/// A tmpfs mounted at `target` (which must exist). `source` is what the mount table shows as its
/// device, e.g. "/dev/rbd0".
struct TmpfsMount {
  std::string target;
  std::string size = "16m";
  std::string source = "tmpfs";
};

/// `source` mounted over `target`. A missing target is created in the child (an empty file, or a
/// directory when source is one); when that was outside a tmpfs, it is removed after the run.
struct BindMount {
  std::string source;
  std::string target;
};

struct NsOptions {
  /// Texts bind-mounted over /etc/passwd, /etc/group and /etc/shadow. With any of them, the
  /// child's nsswitch.conf reads the account databases from files only, so the fixtures are
  /// the whole databases (no accounts synthesised by nss-systemd).
  std::optional<std::string> passwd, group, shadow;
  /// Mounted in this order, before the directories and bind mounts below.
  std::vector<TmpfsMount> tmpfs;
  /// Created (with parents) after the tmpfs mounts, typically inside one of them.
  std::vector<std::string> makeDirs;
  std::vector<BindMount> binds;
  /// A private mount namespace; false runs in the test's namespaces (for dropDacCaps alone).
  bool mountNs = true;
  /// A new PID namespace in which the function or program is PID 1, with its own /proc.
  bool newPid = false;
  /// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so permission bits apply to root.
  bool dropDacCaps = false;
  /// When set, this program (argv[0] a path or a name in PATH) is executed in the child instead
  /// of the function, with `run`'s environment and working directory.
  std::vector<std::string> exec;
  /// Environment and working directory for `exec`; the timeout applies to both modes.
  RunOptions run;
  /// The function may end the child itself (exit, _exit): the caller checks the status instead
  /// of it counting as a failure.
  bool allowExit = false;
};

/// The host's nsswitch.conf with the account databases read from files only, so that fixture
/// account files are the whole databases.
std::string filesOnlyNsswitch();

/// Runs fn (or options.exec) in a child set up as `options` says. Standard output and error of
/// the child are captured in the result. In function mode, failures recorded in the child,
/// a failed setup, a timeout and (unless allowExit) an end other than returning from fn are
/// reported as failures of the calling test. In exec mode only a failed setup is; the caller
/// checks the result.
RunResult runInNamespace(const NsOptions& options, const std::function<void()>& fn = {});

/// A namespace with root and the one fixture account cust_sqlbackup (uid and gid 4000, home
/// /home/cust_sqlbackup), logDir bound over /var/log, and HOME, TZ=UTC and PATH set.
NsOptions oneAccountNs(const std::string& logDir, const std::string& home);

/// runInNamespace executing the built crate_warden binary with args; options.exec is replaced.
RunResult runBinaryInNamespace(NsOptions options, const std::vector<std::string>& args);

/// Runs fn in a child without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, in the test's
/// namespaces; failures are reported as with runInNamespace.
RunResult runWithoutDacCaps(const std::function<void()>& fn);

}  // namespace crate_warden::test
