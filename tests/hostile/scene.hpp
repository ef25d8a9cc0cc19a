// SPDX-License-Identifier: MIT
// A scene for hostile trees: everything a run of the binary can reach lives in a private mount
// namespace, and what it must not change is compared before and after.
//
// In the namespace:
//   base            a tmpfs (device nodes allowed, so a test can plant them), holding
//   base/chroot     the tree, --chroot; the account a_sqlbackup has its home root at
//                   base/chroot/home/a_sqlbackup (its home root under "/" does not exist: /home
//                   is an empty tmpfs)
//   base/canary     a tree outside the root that the tree's links point at
//   base/etc        a copy of the host's /etc with the fixture account added, mounted over /etc
//   base/reports    where reports go
//   base/log        mounted over /var/log, so the log file can be read
// and "/" itself is read-only, so a run that escaped the tree could not harm the host.
//
// Scene::run snapshots the canary and the /etc copy (content, type, mode, owner, size, inode
// flags and change time of every object) before the test's function and after it, and fails the
// test when anything differs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/support.hpp"

namespace crate_warden::hostile {

/// The fixture account of every scene.
inline constexpr std::string_view kAccount = "a_sqlbackup";
inline constexpr uid_t kUid = 4242;
inline constexpr gid_t kGid = 4243;

/// 2020-01-01: far beyond cull's --age 720h.
inline constexpr time_t kOld = 1577836800;

class Scene {
  test::TempDir dir_{"cw_hostile"};  // first: the paths below are made from it

 public:
  Scene();

  /// Runs fn in the scene's namespace (see above) and checks the canary and /etc afterwards.
  void run(const std::function<void()>& fn);

  std::string base;     ///< the tmpfs
  std::string root;     ///< base/chroot
  std::string home;     ///< the account's home root inside the chroot tree
  std::string canary;   ///< base/canary
  std::string reports;  ///< base/reports

  /// Runs the binary with "-c root" and args, an exact environment and the timeout; in fn only.
  test::RunResult tool(const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  /// As tool, through "/bin/sh -c" with `shell` run before the binary (ulimit, umask).
  test::RunResult toolAfter(const std::string& shell, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  /// The log file of the runs so far ("" when none was written).
  std::string log() const;
};

/// The results of every operation run once over a scene's tree, in this order: check-file-age
/// (-a 24h), cull --check, cull --dry-run with a report, permissions --check, permissions
/// fixing, permissions --check again, summary-report, cull (removing).
struct Sweep {
  test::RunResult fileAge, cullCheck, cullDry, permsCheck, permsFix, permsAgain, summary, cull;
  std::string cullReport;   ///< the dry run's JSON report ("" when there was none)
  std::string permsReport;  ///< the first permissions run's report
  std::string summaryText;  ///< the summary report file
};

/// What a sweep must show for a tree.
struct Expected {
  int fresh = 0;       ///< regular files matching the pattern, newer than 24h
  int old = 0;         ///< regular files matching the pattern, older than 720h
  int permsPaths = 0;  ///< directories and matching regular files below the home root, all mismatched
  int dirs = 0;        ///< directories under the root, the root counted
  int files = 0;       ///< regular files under the root
  /// The file pattern of check-file-age, cull and permissions; "" keeps their default.
  std::string pattern;
};

/// Runs every operation over scene.root (in the scene's namespace) and checks each result line
/// against `want`: exit statuses, counts, and that the fixing run left a tree that checks OK.
/// `shell` runs before each binary (e.g. a stack limit). Returns the results for further checks.
Sweep sweep(const Scene& scene, const Expected& want, const std::string& shell = "");

/// The directory and file totals of a summary report, {-1, -1} when it has none.
std::pair<long, long> summaryTotals(const std::string& report);

/// The members of a cull report's "pruned" object (the report must be valid JSON).
std::vector<std::string> prunedPaths(const std::string& report);

// ---- building trees -------------------------------------------------------------------------

/// A regular file (parents made) with the given modification and access time.
void file(const std::string& path, time_t mtime, std::string_view content = "backup");
/// A regular file modified now.
void freshFile(const std::string& path);
/// A regular file modified at kOld.
void oldFile(const std::string& path);
/// Sets the access and modification time of path without following a link.
void setTimes(const std::string& path, time_t t);

/// A chain of `levels` directories named `name` below base (which must exist), made from
/// descriptors so no path limit applies. Returns a descriptor of the deepest directory.
int makeChain(const std::string& base, int levels, const std::string& name);

/// A descriptor (O_PATH) of base/rel, resolved one component at a time without following links,
/// so rel may be longer than PATH_MAX; -1 when a component is missing.
int openBeneath(const std::string& base, std::string_view rel);

/// "uid:gid mode" (mode in octal, permission and special bits) of name in dirfd, "" when missing.
std::string ownerModeAt(int dirfd, const std::string& name);
/// ownerModeAt for a path.
std::string ownerMode(const std::string& path);
/// Whether path exists (a link counts as itself).
bool exists(const std::string& path);

/// One line per object below dir, sorted: see Scene::run.
std::string snapshot(const std::string& dir);

}  // namespace crate_warden::hostile
