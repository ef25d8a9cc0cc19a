// SPDX-License-Identifier: MIT
// The checks on fixture sources: a /proc tree and mount tables written by the test. Each check
// runs its steps as its row runs them (the row's validation aside) and answers with its outcome.
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "checks/checks.hpp"
#include "run/context.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/support.hpp"

namespace crate_warden::checks {
namespace {

using test::TempDir;

// A context of the test's own: its log, its figures, no --perfdata.
struct TestRun {
  test::RecordingLogger log;
  run::FigureSink figures;
  run::Context ctx{log, figures, false, true};
};

// The result line of an outcome without --perfdata, or "returned: TEXT" for an error.
std::string lineOf(const Result<run::Outcome>& o) {
  return o ? o->line(false) : "returned: " + o.error().text();
}

// check-filehandlers with the defaults that its first step fills in.
Result<run::Outcome> fileHandlers(internal::CheckFileHandlers a, const sysinfo::ProcFs& proc) {
  TestRun t;
  if (auto r = startFileHandlers(a, t.ctx); !r) return fail(r.error());
  return FileHandlers(a, t.ctx, proc);
}

TEST(CephTypes, FilesystemTypeThenDevice) {
  struct Case {
    std::string fstype, device, want;
  };
  // Near misses stand beside the matches: a trailing "2" breaks ceph-fuse and s3fs, and /dev/rbd
  // needs a digit or a slash after it. "cephfs" is a result, not a filesystem type, so as input it
  // gives "".
  const Case cases[] = {
      {"ceph", "10.0.0.1:/", "cephfs"},
      {"fuse.ceph-fuse", "ceph-fuse", "cephfs"},
      {"fuse.ceph-fuse2", "ceph-fuse", ""},
      {"fuse.rclone", "remote:", "s3"},
      {"fuse.s3fs", "s3fs", "s3"},
      {"fuse.goofys", "bucket", "s3"},
      {"fuse.goofys-2", "bucket", "s3"},  // only the goofys row is open at the end
      {"fuse.s3fs2", "s3fs", ""},
      {"ext4", "/dev/rbd0", "rbd"},
      {"xfs", "/dev/rbd/pool/image", "rbd"},
      {"ext4", "/dev/rbd", ""},
      {"ext4", "/dev/rbdx", ""},
      {"ext4", "/dev/sda1", ""},
      {"cephfs", "/dev/sda1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fstype + " " + c.device);
    EXPECT_EQ(cephTypeOf(c.fstype, c.device), c.want);
  }
}

// A /proc tree with processes whose descriptors are links the test makes.
class ProcFixture {
 public:
  // A process with a status file for uid and `fds` descriptors.
  void addProcess(int pid, uid_t uid, int fds) {
    std::string dir = root_ / std::to_string(pid);
    test::makeDirs(dir + "/fd");
    // The four numbers are the real, effective, saved and filesystem user IDs. The last three stay
    // 0, so a test with another uid also shows that the owner is taken from the first.
    test::writeFile(dir + "/status", "Name:\tholder\nUid:\t" + std::to_string(uid) + "\t0\t0\t0\n");
    // The links are named 0 to fds - 1 because the check parses each entry's name as a number. A
    // failed ASSERT leaves this method but not the calling test.
    for (int i = 0; i < fds; ++i)
      ASSERT_EQ(::symlink("/dev/null", (dir + "/fd/" + std::to_string(i)).c_str()), 0);
  }
  std::string path(std::string_view rel) const { return root_ / rel; }
  sysinfo::ProcFs proc() const { return sysinfo::ProcFs(root_.path()); }

 private:
  TempDir root_{"cw_proc"};
};

TEST(FileHandlers, PercentagesDecide) {
  struct Case {
    int fds;
    uint64_t limit;
    std::optional<uint64_t> hard;
    double percent;
    std::optional<double> hardPercent;
    std::string want;
    int exit;
  };
  const Case cases[] = {
      {499, 1000, 1000, 50, 90, "OK: File handlers within limits.", 0},
      {500, 1000, 1000, 50, 90, "WARN: SOFT LIMIT REACHED!", 1},
      {900, 1000, 1000, 50, 90, "CRIT: HARD LIMIT REACHED!", 2},
      // Only the soft values given: the hard test fires first, so WARN never shows.
      {299, 1000, {}, 30, {}, "OK: File handlers within limits.", 0},
      {300, 1000, {}, 30, {}, "CRIT: HARD LIMIT REACHED!", 2},
      // A threshold above 100 % is reached only beyond the limit itself.
      {1000, 500, {}, 250, {}, "OK: File handlers within limits.", 0},
      {1250, 500, {}, 250, {}, "CRIT: HARD LIMIT REACHED!", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fds);
    ProcFixture fx;
    fx.addProcess(7, 0, c.fds);
    fx.addProcess(9, 0, 0);  // counted, adds nothing
    internal::CheckFileHandlers a;
    a.WarnCnt = c.limit;
    a.CritCnt = c.hard;
    a.WarnPcnt = c.percent;
    a.CritPcnt = c.hardPercent;
    a.Workers = 2;
    auto o = fileHandlers(a, fx.proc());
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->status, c.exit);
    EXPECT_TRUE(lineOf(o).starts_with(c.want + "\r\n\r\nUser: (None)\r\nFiles Open: " +
                                      std::to_string(c.fds) + " (across 2 processes)\r\n"))
        << lineOf(o);
  }
}

TEST(FileHandlers, MessageAndPerformanceData) {
  ProcFixture fx;
  fx.addProcess(3, 0, 9);
  internal::CheckFileHandlers a;
  a.User = "root";
  a.WarnCnt = 1024;
  a.CritCnt = 2048;
  a.WarnPcnt = 30;
  a.CritPcnt = 95.5;
  a.Workers = 0;
  auto o = fileHandlers(a, fx.proc());
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->status, run::StatOK);
  EXPECT_EQ(lineOf(o),
            "OK: File handlers within limits.\r\n\r\nUser: root\r\nFiles Open: 9 (across 1 processes)\r\n"
            "Soft Limit: 1024 File Handlers (0.88 % of limit reached)\r\n"
            "Hard Limit: 2048 File Handlers (0.44 % of limit reached) | 'Checked_Processes'=1;;;; "
            "'Files_Open_Soft'=9;1024;;; 'Files_Open_Hard'=9;2048;;; "
            "'Files_Open_Soft_Percent'=0.87890625%;30;;; 'Files_Open_Hard_Percent'=0.439453125%;95.5;;;");
}

TEST(FileHandlers, ProcessesThatEndedMeanwhileAreSkipped) {
  ProcFixture fx;
  fx.addProcess(10, 0, 4);
  test::makeDirs(fx.path("11"));  // listed, then gone before its status was read
  fx.addProcess(12, 0, 2);
  test::removeTree(fx.path("12/fd"));  // gone between the status and the descriptor list
  fx.addProcess(13, 0, 1);
  internal::CheckFileHandlers a;
  a.WarnCnt = 1000;
  a.WarnPcnt = 50;
  a.Workers = 1;
  auto o = fileHandlers(a, fx.proc());
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->status, run::StatOK);
  EXPECT_NE(lineOf(o).find("Files Open: 5 (across 2 processes)"), std::string::npos) << lineOf(o);
}

TEST(FileHandlers, OtherFailuresAreCollected) {
  ProcFixture fx;
  fx.addProcess(20, 0, 1);
  fx.addProcess(21, 4000000, 1);  // a user ID without a name
  fx.addProcess(22, 0, 0);
  test::writeFile(fx.path("22/fd/x"), "");  // an entry that is not a descriptor number
  fx.addProcess(23, 4000000, 0);
  internal::CheckFileHandlers a;
  a.WarnCnt = 1000;
  a.WarnPcnt = 50;
  a.Workers = 4;
  EXPECT_EQ(lineOf(fileHandlers(a, fx.proc())),
            "returned: user: unknown userid 4000000\n"
            "strconv.ParseInt: parsing \"x\": invalid syntax\n"
            "user: unknown userid 4000000");
  EXPECT_EQ(lineOf(fileHandlers(a, sysinfo::ProcFs(fx.path("missing")))),
            "returned: open " + fx.path("missing") + ": no such file or directory");
}

// Lines in the format of /proc/self/mountinfo, where type and device follow the lone "-". The
// first has an optional field (shared:1) before it, the others none, so the dash has to be
// searched for. A space in a path is written as \040. Two mounts share /data/stack, the tmpfs on
// top of the xfs.
constexpr std::string_view kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 0:40 / /data/cephfs rw - ceph 10.0.0.1:/ rw,name=admin\n"
    "41 22 0:41 / /data/my\\040backups rw - fuse.goofys bucket rw\n"
    "42 22 0:42 / /data/stack rw - xfs /dev/sdb1 rw\n"
    "43 42 0:43 / /data/stack rw - tmpfs other rw\n"
    "44 22 251:0 / /data/rbd rw - ext4 /dev/rbd0 rw\n";

// check-mount's steps on a mount table of the test's.
Result<run::Outcome> mount(const std::string& path, bool ceph, std::optional<std::string> type,
                           const sysinfo::MountTable& table) {
  TestRun t;
  internal::CheckMount a;
  a.Mount = path;
  a.EnforceCeph = ceph;
  a.CephType = std::move(type);
  auto m = startMount(a.Mount, a, t.ctx);
  if (!m) return fail(m.error());
  return Mount(*m, a, t.ctx, table);
}

TEST(Mount, FixtureTable) {
  TempDir dir;
  test::writeFile(dir / "mountinfo", kMountinfo);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    bool ceph;
    std::optional<std::string> type;
    std::string want;
  };
  const Case cases[] = {
      {"/data/cephfs/", false, {}, "OK: '10.0.0.1:/' is mounted on '/data/cephfs' with mount type 'ceph'."},
      {"/data/cephfs/", true, "cephfs",
       "OK: '10.0.0.1:/' is mounted on '/data/cephfs' with mount type 'ceph'."},
      {"/data/cephfs/", true, "s3",
       "WARN: The specified mount path '/data/cephfs' is mounted and is a Ceph mount type, but not of the "
       "right "
       "type ('ceph' and not 's3')."},
      {"/data/cephfs/sub/",
       false,
       {},
       "CRIT: The specified mount path '/data/cephfs/sub' has no disk mounted!"},
      {dir / "link", false, {}, "CRIT: The specified mount path '" + dir / "link" + "' has no disk mounted!"},
      {"/data/my backups/", true, "s3",
       "OK: 'bucket' is mounted on '/data/my backups' with mount type 'fuse.goofys'."},
      {"/data/stack/", false, {}, "OK: '/dev/sdb1' is mounted on '/data/stack' with mount type 'xfs'."},
      {"/data/stack/",
       true,
       {},
       "WARN: The specified mount path '/data/stack' is mounted but it is not a Ceph mount type ('xfs')."},
      {"/data/rbd/", true, "rbd", "OK: '/dev/rbd0' is mounted on '/data/rbd' with mount type 'ext4'."},
      {"/data/stack/", false, "s3", "OK: '/dev/sdb1' is mounted on '/data/stack' with mount type 'xfs'."},
      // The root filesystem, however many "/" name it.
      {"/", false, {}, "OK: '/dev/sda1' is mounted on '/' with mount type 'ext4'."},
      {"//",
       true,
       {},
       "WARN: The specified mount path '/' is mounted but it is not a Ceph mount type ('ext4')."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lineOf(mount(c.path, c.ceph, c.type, sysinfo::MountTable({dir / "mountinfo"}))), c.want);
  }

  test::writeFile(dir / "bad", "garbage\n");
  const std::string bad = lineOf(mount("/data/cephfs/", false, {}, sysinfo::MountTable({dir / "bad"})));
  EXPECT_TRUE(bad.starts_with("returned: parse mount table " + dir / "bad")) << bad;
}

}  // namespace
}  // namespace crate_warden::checks
