// SPDX-License-Identifier: MIT
#include "ops/report_file.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run/deadline.hpp"
#include "tests/support/support.hpp"

namespace crate_warden::ops {
namespace {

using test::TempDir;

// Sets the file-creation mask for one test and restores it.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

struct ::stat statOf(const std::string& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The names in dir, sorted: a temporary file left behind shows here.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReportFile, NewReportAndParentsUnderTheUmaskThenExactModesAndOwners) {
  TempDir tmp;
  Umask mask(027);
  const std::string path = tmp / "a/b/report.json";
  ReportWriteOptions opt;
  opt.dirCreateMode = 0777;
  opt.dirMode = 0775;
  opt.dirUid = 7;
  opt.dirGid = 8;
  opt.createMode = 0666;
  opt.mode = 0751;
  opt.uid = 1234;
  opt.gid = 5678;
  auto ok = writeReportFile(path, "{}\n", opt);
  ASSERT_TRUE(ok) << ok.error().error.text();
  EXPECT_EQ(test::readFile(path), "{}\n");
  EXPECT_EQ(statOf(tmp / "a").st_mode & 07777, 0750u) << "a parent: created under the mask, left so";
  auto dir = statOf(tmp / "a/b");
  EXPECT_EQ(dir.st_mode & 07777, 0775u);
  EXPECT_EQ(dir.st_uid, 7u);
  EXPECT_EQ(dir.st_gid, 8u);
  auto st = statOf(path);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(namesIn(tmp / "a/b"), std::vector<std::string>{"report.json"});

  // Without an exact mode, a new report gets createMode under the mask and the process's owner.
  ReportWriteOptions plain;
  plain.createMode = 0666;
  ASSERT_TRUE(writeReportFile(tmp / "plain.txt", "x", plain));
  EXPECT_EQ(statOf(tmp / "plain.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(tmp / "plain.txt").st_uid, ::geteuid());
}

TEST(ReportFile, AnExistingRegularFileLendsModeAndOwnerOnlyWhenAsked) {
  TempDir tmp;
  Umask mask(0);
  const std::string path = tmp / "stats.txt";
  struct Case {
    const char* name;
    bool keep;
    std::optional<gid_t> gid;
    mode_t mode;
    uid_t uid;
    gid_t wantGid;
  };
  const Case cases[] = {
      {"kept", true, std::nullopt, 0640, 42, 43},
      {"kept, the group asked for", true, 99, 0640, 42, 99},
      {"not kept", false, std::nullopt, 0666, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(path, "a much longer old content\n", 0640);
    ASSERT_EQ(::chown(path.c_str(), 42, 43), 0);
    ReportWriteOptions opt;
    opt.createMode = 0666;
    opt.keepExisting = c.keep;
    opt.gid = c.gid;
    auto ok = writeReportFile(path, "new\n", opt);
    ASSERT_TRUE(ok) << ok.error().error.text();
    EXPECT_EQ(test::readFile(path), "new\n");
    auto st = statOf(path);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.wantGid);
  }
}

// Links planted at the report's name or in place of its directory are never followed: the
// object behind them keeps its content, mode and owner. Root's links among the parents are the
// administrator's and are followed.
TEST(ReportFile, LinksAtTheNameAreReplacedAndALinkedDirectoryIsRefused) {
  TempDir tmp;
  Umask mask(022);
  const std::string outside = tmp / "outside";
  test::makeDirs(outside, 0700);
  test::writeFile(outside + "/secret", "root only\n", 0600);
  test::makeDirs(tmp / "reports");
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), (tmp / "reports/r.json").c_str()), 0);
  ReportWriteOptions opt;
  opt.keepExisting = true;  // a link lends nothing
  opt.dirMode = 0755;
  opt.dirUid = 4242;
  opt.mode = 0644;
  opt.uid = 4242;
  auto ok = writeReportFile(tmp / "reports/r.json", "report\n", opt);
  ASSERT_TRUE(ok) << ok.error().error.text();
  auto st = statOf(tmp / "reports/r.json");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(test::readFile(tmp / "reports/r.json"), "report\n");

  // The report directory itself a customer's link: refused before anything is changed or
  // written, and so is a link further up (the missing directory is not made behind it).
  ASSERT_EQ(::symlink(outside.c_str(), (tmp / "linked").c_str()), 0);
  ASSERT_EQ(::lchown((tmp / "linked").c_str(), 4242, 4242), 0);
  for (const std::string rel : {"linked/r.json", "linked/daily/r.json"}) {
    SCOPED_TRACE(rel);
    auto refused = writeReportFile(tmp / rel, "report\n", opt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, ReportStep::Dir);
    EXPECT_EQ(refused.error().error.text(),
              "open " + (tmp / "linked") + ": not following a symbolic link that root does not own");
  }

  auto sec = statOf(outside + "/secret");
  EXPECT_EQ(test::readFile(outside + "/secret"), "root only\n");
  EXPECT_EQ(sec.st_mode & 07777, 0600u);
  EXPECT_EQ(sec.st_uid, 0u);
  auto out = statOf(outside);
  EXPECT_EQ(out.st_mode & 07777, 0700u);
  EXPECT_EQ(out.st_uid, 0u);
  EXPECT_EQ(namesIn(outside), std::vector<std::string>{"secret"});

  // A link among the parents is followed.
  ASSERT_EQ(::symlink((tmp / "reports").c_str(), (tmp / "parent").c_str()), 0);
  ASSERT_TRUE(writeReportFile(tmp / "parent/sub/r.json", "via parent\n", ReportWriteOptions{}));
  EXPECT_EQ(test::readFile(tmp / "reports/sub/r.json"), "via parent\n");
}

TEST(ReportFile, FailuresNameTheirStepAndLeaveNoTemporaryFile) {
  TempDir tmp;
  test::writeFile(tmp / "file", "x");
  test::makeDirs(tmp / "d/taken");

  auto blocked = writeReportFile(tmp / "file/sub/r.json", "x", ReportWriteOptions{});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().step, ReportStep::Dir);
  EXPECT_EQ(blocked.error().error.text(), "mkdir " + (tmp / "file") + ": not a directory");

  auto dirAtName = writeReportFile(tmp / "d/taken", "x", ReportWriteOptions{});
  ASSERT_FALSE(dirAtName);
  EXPECT_EQ(dirAtName.error().step, ReportStep::Open);
  EXPECT_EQ(dirAtName.error().error.text(), "open " + (tmp / "d/taken") + ": is a directory");

  test::writeFile(tmp / "d/r.txt", "old report\n");
  auto renderFails = writeReportFile(
      tmp / "d/r.txt",
      [](const ReportSink& sink) -> Result<void> {
        if (auto ok = sink("half a report"); !ok) return ok;
        return fail("value does not fit");
      },
      ReportWriteOptions{});
  ASSERT_FALSE(renderFails);
  EXPECT_EQ(renderFails.error().step, ReportStep::Render);
  EXPECT_EQ(renderFails.error().error.text(), "value does not fit");
  EXPECT_EQ(test::readFile(tmp / "d/r.txt"), "old report\n");

  EXPECT_EQ(namesIn(tmp / "d"), (std::vector<std::string>{"r.txt", "taken"}));
}

// Where the temporary file could be made but neither renamed nor removed (an append-only
// directory), nothing is written; where only a regular file may be replaced (the metrics
// file), anything else at the name is an error. The old object stays as it was either way.
TEST(ReportFile, RefusesAnAppendOnlyDirectoryAndForRegularOnlyAnyOtherObjectAtTheName) {
  TempDir tmp;
  test::makeDirs(tmp / "a");
  test::writeFile(tmp / "a/r.txt", "old report\n");
  if (std::system(("chattr +a " + (tmp / "a")).c_str()) != 0)
    GTEST_SKIP() << "no append-only directories here";
  auto appendOnly = writeReportFile(tmp / "a/r.txt", "new\n", ReportWriteOptions{});
  ASSERT_FALSE(appendOnly);
  EXPECT_EQ(appendOnly.error().step, ReportStep::Open);
  EXPECT_EQ(appendOnly.error().error.text(), "open " + (tmp / "a/r.txt") + ": the directory is append-only");
  EXPECT_EQ(namesIn(tmp / "a"), std::vector<std::string>{"r.txt"});
  EXPECT_EQ(test::readFile(tmp / "a/r.txt"), "old report\n");

  test::makeDirs(tmp / "b");
  ASSERT_EQ(::symlink("r.txt", (tmp / "b/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "b/fifo").c_str(), 0600), 0);
  ReportWriteOptions regular;
  regular.regularOnly = true;
  for (const std::string name : {"link", "fifo"}) {
    SCOPED_TRACE(name);
    auto refused = writeReportFile(tmp / ("b/" + name), "new\n", regular);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, ReportStep::Open);
    EXPECT_EQ(refused.error().error.text(), "open " + (tmp / ("b/" + name)) + ": not a regular file");
  }
  EXPECT_EQ(namesIn(tmp / "b"), (std::vector<std::string>{"fifo", "link"}));
  EXPECT_TRUE(writeReportFile(tmp / "b/new", "new\n", regular));
}

// A report cut short by a full disk must not stay behind looking complete, nor destroy the
// report before it: the temporary file is removed, a report already there keeps its content,
// mode and owner.
TEST(ReportFile, AReportCutShortByAFullDiskLeavesTheOldReportAndNoTemporaryFile) {
  test::TempDir tmp;
  const std::string dir = tmp / "small";
  test::makeDirs(dir);
  test::NsOptions ns;
  ns.tmpfs = {{dir, "64k", "tmpfs"}};
  test::runInNamespace(ns, [&] {
    const std::string big(256 * 1024, 'x');
    const std::string fresh = dir + "/new.json";
    auto r = writeReportFile(fresh, big, ReportWriteOptions{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, ReportStep::Write);
    EXPECT_EQ(r.error().error.text(), "write " + fresh + ": no space left on device");
    EXPECT_TRUE(namesIn(dir).empty());

    const std::string old = dir + "/old.report";
    test::writeFile(old, "last week's report", 0640);
    ASSERT_EQ(::chown(old.c_str(), 1234, 5678), 0);
    ReportWriteOptions keep;
    keep.keepExisting = true;
    auto cut = writeReportFile(
        old,
        [&](const ReportSink& sink) -> Result<void> {
          for (int i = 0; i < 4; ++i)
            if (auto ok = sink(big); !ok) return ok;
          return {};
        },
        keep);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().step, ReportStep::Write);
    EXPECT_EQ(test::readFile(old), "last week's report");
    auto st = statOf(old);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"old.report"});

    // With room again, the same writer succeeds.
    EXPECT_TRUE(writeReportFile(fresh, "{}", ReportWriteOptions{}).has_value());
    EXPECT_EQ(test::readFile(fresh), "{}");
  });
}

// A run that reaches its deadline while a report is being written ends at once, from the
// watchdog's thread: the half-written temporary file goes with it and the old report stays.
TEST(ReportFile, ARunEndedByItsDeadlineMidReportLeavesNoTemporaryFile) {
  TempDir tmp;
  const std::string old = tmp / "r.txt";
  test::writeFile(old, "last week's report");
  test::NsOptions ns;
  ns.mountNs = false;
  ns.allowExit = true;
  auto r = test::runInNamespace(ns, [&] {
    run::armDeadline(std::chrono::milliseconds(100), run::StatUnknown,
                     [](const std::string&) { return std::string("Timed out."); });
    (void)writeReportFile(
        old,
        [](const ReportSink& sink) -> Result<void> {
          (void)sink("half a report");
          for (;;) ::pause();
        },
        ReportWriteOptions{});
  });
  EXPECT_TRUE(r.exitedWith(run::StatUnknown)) << test::describe(r);
  EXPECT_EQ(r.out, "UNKNOWN: Timed out.\n");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"r.txt"});
  EXPECT_EQ(test::readFile(old), "last week's report");
}

// Once the deadline has passed no report write starts, except the one that records the run's end
// (the metrics file).
TEST(ReportFile, AfterTheDeadlineOnlyTheWriteOfTheEndStarts) {
  TempDir tmp;
  const std::string report = tmp / "report.txt", metrics = tmp / "run.prom";
  test::NsOptions ns;
  ns.mountNs = false;
  ns.allowExit = true;
  auto r = test::runInNamespace(ns, [&] {
    run::DeadlineHook atDeadline([&] {
      auto refused = writeReportFile(report, "late", ReportWriteOptions{});
      ReportWriteOptions end;
      end.atEnd = true;
      auto written = writeReportFile(metrics, "recorded", end);
      const std::string said = fmt::format("{}\n{}\n", refused ? "written" : refused.error().error.text(),
                                           written ? "written" : written.error().error.text());
      (void)!::write(STDOUT_FILENO, said.data(), said.size());
    });
    run::armDeadline(std::chrono::milliseconds(20), run::StatUnknown,
                     [](const std::string&) { return std::string("Timed out."); });
    for (;;) ::pause();
  });
  EXPECT_TRUE(r.exitedWith(run::StatUnknown)) << test::describe(r);
  EXPECT_EQ(r.out, "write " + report + ": operation canceled\nwritten\nUNKNOWN: Timed out.\n");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"run.prom"});
}

}  // namespace
}  // namespace crate_warden::ops
