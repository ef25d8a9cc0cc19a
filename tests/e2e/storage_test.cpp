// SPDX-License-Identifier: MIT
// Storage that behaves like a network mount (slowfs, in a private mount namespace): a hung
// mount must not keep any run past its --timeout, FUSE mounts of Ceph and S3 clients are
// recognised by their mount type, and the worker pool grows while its threads wait on it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/workers/workers.hpp"
#include "tests/support/report_text.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

using test::RunResult;
using test::TempDir;

#define SKIP_WITHOUT_SLOWFS() \
  if (std::string why = test::SlowFs::unavailable(); !why.empty()) GTEST_SKIP() << why

std::string lastLine(const std::string& out) {
  std::string_view s = out;
  if (s.ends_with('\n')) s.remove_suffix(1);
  auto nl = s.rfind('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(nl + 1));
}

// One run of the binary inside the namespace, with the environment given.
RunResult runHere(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv{test::crateWardenBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::RunOptions o;
  env.insert(env.end(), {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  o.env = std::move(env);
  // A run ends within a second of its deadline; ten seconds leave room for a loaded machine.
  o.timeout = std::chrono::seconds(10);
  return test::runProgram(argv, o);
}

std::unique_ptr<test::SlowFs> mountSlowFs(const test::SlowFsOptions& o) {
  std::string why;
  auto fs = test::SlowFs::mount(o, &why);
  EXPECT_NE(fs, nullptr) << why;
  return fs;
}

struct TimeoutCase {
  std::vector<std::string> args;
  int exit;
  std::string line;  // the last line of standard output
  std::vector<std::string> env = {};
};

// Every subcommand, given --timeout 2s on a mount that stopped answering, prints its line and
// ends. The chroot tree is local with the accounts' homes on the mount, so each operation gets
// past its options (whose paths are checked) and hangs in its own work; check-min-usage and
// check-mount are given the mount itself. check-uptime and check-filehandlers read /proc, where
// a process stuck in the kernel can hang a reader: the stalled mount stands in for the first
// /proc files they read (process 1's environment, or in a container the uptime; process 1's
// descriptor list).
TEST(Timeout, StalledStorageEndsEveryRunByItsDeadline) {
  SKIP_WITHOUT_SLOWFS();
  TempDir backing{"cw_e2e_slow_backing"}, chrootDir{"cw_e2e_slow_chroot"}, logDir{"cw_e2e_log"};
  test::makeDirs(backing / "cust_sqlbackup");
  test::writeFile(backing / "cust_sqlbackup/old.bak", "x");
  test::makeDirs(backing / "fd");
  test::writeFile(backing / "environ", "");
  test::writeFile(backing / "uptime", "");
  const std::string chroot = chrootDir.path(), m = chroot + "/home";
  test::makeDirs(m);
  test::NsOptions ns = test::oneAccountNs(logDir.path(), "/nonexistent");
  test::runInNamespace(ns, [&] {
    test::SlowFsOptions o;
    o.backing = backing.path();
    o.mountpoint = m;
    auto fs = mountSlowFs(o);
    ASSERT_NE(fs, nullptr);
    for (const std::string name : {"1/fd", "1/environ", "uptime"}) {
      const std::string source = m + "/" + name.substr(name.find('/') + 1), target = "/proc/" + name;
      ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
          << target << ": " << std::strerror(errno);
    }
    const std::vector<TimeoutCase> cases = {
        {{"--timeout", "2s", "check-mount", "-m", m},
         2,
         "CRIT: The mount path '" + m + "' did not answer within 2s."},
        {{"--timeout", "2s", "-c", chroot, "check-file-age", "-a", "1h"},
         3,
         "UNKNOWN: Timed out after 2s while searching '" + chroot + "'."},
        {{"-c", m, "check-min-usage"},
         3,
         "UNKNOWN: Timed out after 2s while reaching the tree '" + m + "'.",
         {"CRTWDN_TIMEOUT=2s"}},
        {{"--timeout", "2s", "-c", chroot, "cull", "-a", "1h"},
         3,
         "UNKNOWN: Timed out after 2s while searching '" + chroot + "'."},
        {{"--timeout", "2s", "-c", chroot, "permissions", "-n"},
         3,
         "UNKNOWN: Timed out after 2s while checking the accounts' trees under '" + chroot + "'."},
        {{"--timeout", "2s", "-c", chroot, "summary-report", "-q"},
         3,
         "UNKNOWN: Timed out after 2s while measuring '" + chroot + "'."},
        // checksum reads nothing from storage and ends as it always does.
        {{"--timeout", "2s", "checksum", "-c", m + "/cksum.toml"},
         0,
         "OK: Completed successfully. All defined checks pass."},
        {{"--timeout", "2s", "check-uptime", "-t", "24000h"},
         3,
         "UNKNOWN: Timed out after 2s while reading the boot time and uptime."},
        {{"--timeout", "2s", "check-filehandlers"},
         3,
         "UNKNOWN: Timed out after 2s while reading the open files of the processes."},
    };
    fs->stall();
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      RunResult r = runHere(c.args, c.env);
      EXPECT_TRUE(r.exitedWith(c.exit)) << test::describe(r);
      EXPECT_EQ(lastLine(r.out), c.line);
    }
  });
  // A run that timed out says so in the log, with what it was doing.
  const std::string log = test::readFile(logDir / "cratewarden/cratewarden.log");
  EXPECT_NE(log.find("main: Timed out after 2s while searching '" + chroot + "'."), std::string::npos) << log;
}

// The status line on a terminal shows the hits as the search finds them: one account's tree is
// local with two old backups that do not match their targets, the other's holds a mount that
// stopped answering, so the run waits there, with those hits found, until its deadline.
TEST(StatusLine, ShowsTheHitsWhileTheSearchGoesOn) {
  SKIP_WITHOUT_SLOWFS();
  if (!std::filesystem::exists("/usr/bin/script"))
    GTEST_SKIP() << "needs script(1) to give the binary a terminal";
  TempDir backing{"cw_e2e_slow_backing"}, chrootDir{"cw_e2e_slow_chroot"}, logDir{"cw_e2e_log"};
  // The hung mount lies below p2's home root: listing /h and the home roots goes on, and the
  // walk waits only at the entry "m", whose read goes to the mount.
  const std::string chroot = chrootDir.path(), hung = chroot + "/h/p2/m";
  test::makeDirs(chroot + "/h/p1");
  test::makeDirs(hung);
  for (const std::string name : {"0.bak", "1.bak"}) {
    const std::string f = chroot + "/h/p1/" + name;
    test::writeFile(f, "x");
    const time_t when = time(nullptr) - 48 * 3600;
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  }
  test::NsOptions ns;
  ns.passwd =
      "root:x:0:0:root:/root:/bin/sh\np1_sqlbackup:x:4001:4001::/h/p1:/bin/sh\n"
      "p2_sqlbackup:x:4002:4002::/h/p2:/bin/sh\n";
  ns.group = "root:x:0:\np1_sqlbackup:x:4001:\np2_sqlbackup:x:4002:\n";
  ns.shadow =
      "root:*:19000:0:99999:7:::\np1_sqlbackup:*:19000:0:99999:7:::\np2_sqlbackup:*:19000:0:99999:7:::\n";
  ns.binds.push_back({logDir.path(), "/var/log"});
  test::runInNamespace(ns, [&] {
    test::SlowFsOptions o;
    o.backing = backing.path();
    o.mountpoint = hung;
    auto fs = mountSlowFs(o);
    ASSERT_NE(fs, nullptr);
    fs->stall();
    const struct {
      std::vector<std::string> args;
      std::string drawn;  // a regular expression for one drawing of the line
    } cases[] = {
        {{"cull", "-a", "24h"}, "walked \\d+ objects, 2 hits, 0 removed, \\d+s"},
        {{"permissions", "-n", "-r", chroot + "/perms.report"},
         "walked \\d+ objects, [1-9]\\d* hits, 0 fixed, \\d+s"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      std::string line = test::crateWardenBinary() + " --timeout 2s -c '" + chroot + "'";
      for (const auto& a : c.args) line += " '" + a + "'";
      test::RunOptions run;
      run.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
      run.timeout = std::chrono::seconds(10);
      RunResult tty = test::runProgram({"/usr/bin/script", "-qec", line, "/dev/null"}, run);
      EXPECT_TRUE(std::regex_search(tty.out, std::regex("\r" + c.drawn + "\x1b\\[K")))
          << ::testing::PrintToString(tty.out);
      EXPECT_NE(tty.out.find("UNKNOWN: Timed out after 2s"), std::string::npos)
          << ::testing::PrintToString(tty.out);
    }
  });
}

// ceph-fuse mounts CephFS; rclone (among others) mounts S3 buckets.
TEST(CephMountTypes, FuseClientsByTheirSubtype) {
  SKIP_WITHOUT_SLOWFS();
  TempDir backing{"cw_e2e_slow_backing"}, mnt{"cw_e2e_slow_mnt"}, logDir{"cw_e2e_log"};
  test::NsOptions ns;
  ns.binds.push_back({logDir.path(), "/var/log"});
  ns.newPid = true;  // the check reads /proc/1/mountinfo: process 1 must see the mount
  const std::string m = mnt.path();
  test::runInNamespace(ns, [&] {
    struct Case {
      std::string subtype, cephType;
    };
    for (const Case& c : {Case{"rclone", "s3"}, Case{"ceph-fuse", "cephfs"}}) {
      SCOPED_TRACE(c.subtype);
      test::SlowFsOptions o;
      o.backing = backing.path();
      o.mountpoint = m;
      o.subtype = c.subtype;
      auto fs = mountSlowFs(o);
      ASSERT_NE(fs, nullptr);
      RunResult r = runHere({"check-mount", "--ceph", "-m", m, "-t", c.cephType});
      EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
      EXPECT_EQ(r.out, "OK: 'slowfs' is mounted on '" + m + "' with mount type 'fuse." + c.subtype + "'.\n");
    }
  });
}

// Storage whose inode numbers change under unchanged objects (slowfs --renumber: every
// attribute read gives a new one, as s3fs does once the kernel has dropped an entry): the
// actions pin each object by its held parent, name, type, size and modification time instead,
// so a fixing permissions run leaves every path at its targets and a cull removes every old
// backup, as on local storage. (The issue: on s3fs a fixing run skipped 572 of 622 paths and
// ended OK; a cull left 17 old backups and ended OK.)
TEST(RenumberingStorage, ActionsFindTheObjectsTheWalkSaw) {
  SKIP_WITHOUT_SLOWFS();
  TempDir backing{"cw_e2e_renumber_backing"}, chrootDir{"cw_e2e_renumber_chroot"}, logDir{"cw_e2e_log"};
  const std::string home = backing / "backups/cust_sqlbackup";
  test::makeDirs(home + "/2024");
  const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};
  for (const std::string name : {"a.bak", "b.bak", "2024/c.bak", "2024/d.bak", "fresh.bak"}) {
    test::writeFile(home + "/" + name, "backup " + name, 0644);
    if (name != "fresh.bak") {
      ASSERT_EQ(::utimensat(AT_FDCWD, (home + "/" + name).c_str(), old, 0), 0);
    }
  }
  test::NsOptions ns;
  ns.passwd = "root:x:0:0:root:/root:/bin/sh\ncust_sqlbackup:x:4301:4302::/backups/cust_sqlbackup:/bin/sh\n";
  ns.group = "root:x:0:\ncust:x:4302:\n";
  ns.shadow = "root:*:19000:0:99999:7:::\ncust_sqlbackup:*:19000:0:99999:7:::\n";
  ns.binds.push_back({logDir.path(), "/var/log"});
  const std::string chroot = chrootDir.path();
  test::runInNamespace(ns, [&] {
    test::SlowFsOptions o;
    o.backing = backing.path();
    o.mountpoint = chroot;
    o.renumber = true;
    auto fs = mountSlowFs(o);
    ASSERT_NE(fs, nullptr);
    struct ::stat a {}, b {};
    ASSERT_EQ(::stat((chroot + "/backups").c_str(), &a), 0);
    ASSERT_EQ(::stat((chroot + "/backups").c_str(), &b), 0);
    ASSERT_NE(a.st_ino, b.st_ino) << "slowfs does not renumber";

    RunResult fix = runHere({"-c", chroot, "permissions", "-r", logDir / "perms.report"});
    EXPECT_TRUE(fix.exitedWith(0)) << test::describe(fix);
    RunResult check = runHere({"-c", chroot, "permissions", "-r", logDir / "perms.report", "--check"});
    EXPECT_TRUE(check.exitedWith(0)) << test::describe(check);
    EXPECT_EQ(check.out, "OK: 7 paths are OK.\n");

    RunResult cull = runHere({"-c", chroot, "cull", "-a", "720h"});
    EXPECT_TRUE(cull.exitedWith(0)) << test::describe(cull);
    EXPECT_FALSE(std::filesystem::exists(home + "/a.bak"));
    EXPECT_FALSE(std::filesystem::exists(home + "/2024/d.bak"));
    EXPECT_TRUE(std::filesystem::exists(home + "/fresh.bak"));
    RunResult after = runHere({"-c", chroot, "cull", "-a", "720h", "--check"});
    EXPECT_EQ(after.out, "OK: There are no matching files under " + chroot + " older than 720h0m0s.\n");
  });
}

// A file that is there and cannot be pinned (the storage answers ESTALE to every reach but the
// walk's listing): cull removes the others, tries it once more at the end, and ends WARN with
// the count, in the log and in the metrics file, instead of OK.
TEST(RenumberingStorage, ACullThatLeavesAnOldBackupSaysSo) {
  SKIP_WITHOUT_SLOWFS();
  TempDir backing{"cw_e2e_stale_backing"}, chrootDir{"cw_e2e_stale_chroot"}, logDir{"cw_e2e_log"};
  const std::string home = backing / "backups/cust_sqlbackup";
  test::makeDirs(home);
  const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};
  for (const std::string name : {"a.bak", "b.bak", "stuck.bak"}) {
    test::writeFile(home + "/" + name, "backup", 0644);
    ASSERT_EQ(::utimensat(AT_FDCWD, (home + "/" + name).c_str(), old, 0), 0);
  }
  test::NsOptions ns;
  ns.binds.push_back({logDir.path(), "/var/log"});
  const std::string chroot = chrootDir.path();
  test::runInNamespace(ns, [&] {
    test::SlowFsOptions o;
    o.backing = backing.path();
    o.mountpoint = chroot;
    o.staleUnlisted = "stuck.bak";
    auto fs = mountSlowFs(o);
    ASSERT_NE(fs, nullptr);
    const std::string metrics = logDir / "cull.prom";
    RunResult cull = runHere({"-c", chroot, "--metrics-file", metrics, "cull", "-a", "720h"});
    EXPECT_TRUE(cull.exitedWith(1)) << test::describe(cull);
    EXPECT_EQ(cull.out, "WARN: Culled 2 of 3 matching files under " + chroot +
                            "; 1 could not be pinned, also when tried once more, and are left for the next run.\n");
    EXPECT_FALSE(std::filesystem::exists(home + "/a.bak"));
    EXPECT_TRUE(std::filesystem::exists(home + "/stuck.bak"));
    const std::string log = test::readFile(logDir / "cratewarden/cratewarden.log");
    EXPECT_NE(log.find("ops.Cull: Left 1 matching files under '" + chroot +
                       "' in place: they could not be pinned, also when tried once more."),
              std::string::npos)
        << log;
    auto samples = test::metricSamples(test::readFile(metrics));
    EXPECT_EQ(samples["crate_warden_left_changed_files{command=\"cull\"}"], "1");
    EXPECT_EQ(samples["crate_warden_skipped_changed_files{command=\"cull\"}"], "1");
  });
}

// Threads that wait on slow storage make a growable pool add threads, which end again once
// the work is done; no task is lost on the way.
TEST(SlowStorage, ThePoolGrowsWhileItsThreadsWaitAndShrinksAfter) {
  SKIP_WITHOUT_SLOWFS();
  TempDir backing{"cw_e2e_slow_backing"}, mnt{"cw_e2e_slow_mnt"};
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) std::ofstream(backing.path() + "/f" + std::to_string(i)) << i;
  test::NsOptions ns;
  test::runInNamespace(ns, [&] {
    test::SlowFsOptions o;
    o.backing = backing.path();
    o.mountpoint = mnt.path();
    o.latency = "2ms";
    auto fs = mountSlowFs(o);
    ASSERT_NE(fs, nullptr);
    workers::Pool pool(2, 16);
    std::atomic<int> found{0};
    {
      workers::TaskGroup g(pool);
      g.forEach(kFiles, 1, [&](std::size_t i) {
        struct statx st {};
        const std::string p = mnt.path() + "/f" + std::to_string(i);
        if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) == 0) ++found;
      });
    }
    EXPECT_EQ(found.load(), kFiles);
    EXPECT_GT(pool.peakThreads(), 2u);
    EXPECT_LE(pool.peakThreads(), 16u);
    // The added threads end after a short while without work.
    for (int i = 0; i < 200 && pool.liveThreads() > 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pool.liveThreads(), 2u);
  });
}

}  // namespace
}  // namespace crate_warden
