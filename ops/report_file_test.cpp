// SPDX-License-Identifier: MIT
#include "ops/report_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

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

TEST(ReportFile, NewFileAndParentsUnderTheUmaskThenExactModeAndOwner) {
  TempDir tmp;
  Umask mask(027);
  const std::string path = tmp / "a/b/report.json";
  ReportWriteOptions opt;
  opt.parentMode = 0777;
  opt.createMode = 0666;
  opt.mode = 0751;
  opt.uid = 1234;
  opt.gid = 5678;
  auto ok = writeReportFile(path, "{}\n", opt);
  ASSERT_TRUE(ok) << ok.error().error.text();
  EXPECT_EQ(test::readFile(path), "{}\n");
  EXPECT_EQ(statOf(tmp / "a").st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(tmp / "a/b").st_mode & 07777, 0750u);
  auto st = statOf(path);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

TEST(ReportFile, ExistingFileIsTruncatedAndKeepsModeAndOwner) {
  TempDir tmp;
  Umask mask(0);
  const std::string path = tmp / "stats.txt";
  test::writeFile(path, "a much longer old content\n", 0640);
  ASSERT_EQ(::chown(path.c_str(), 42, 43), 0);
  ReportWriteOptions opt;
  opt.createMode = 0666;
  auto ok = writeReportFile(path, "new\n", opt);
  ASSERT_TRUE(ok) << ok.error().error.text();
  EXPECT_EQ(test::readFile(path), "new\n");
  auto st = statOf(path);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 42u);
  EXPECT_EQ(st.st_gid, 43u);

  // The group alone changes through the open file, the owner stays.
  auto file = ReportFile::create(path, 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->chown(static_cast<uid_t>(-1), 99));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(statOf(path).st_uid, 42u);
  EXPECT_EQ(statOf(path).st_gid, 99u);
}

TEST(ReportFile, FailuresNameTheirStep) {
  TempDir tmp;
  test::writeFile(tmp / "file", "x");
  ReportWriteOptions opt;
  opt.parentMode = 0700;

  auto blocked = writeReportFile(tmp / "file/sub/r.json", "x", opt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().step, ReportStep::Parents);
  EXPECT_EQ(blocked.error().error.text(), "mkdir " + (tmp / "file") + ": not a directory");

  auto noDir = writeReportFile(tmp / "none/r.json", "x", ReportWriteOptions{});
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().step, ReportStep::Write);
  EXPECT_EQ(noDir.error().error.text(), "open " + (tmp / "none/r.json") + ": no such file or directory");
}

TEST(ReportFile, FullDiskIsAnError) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto ok = writeReportFile("/dev/full", "report", ReportWriteOptions{});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().step, ReportStep::Write);
  EXPECT_EQ(ok.error().error.text(), "write /dev/full: no space left on device");
}

TEST(ReportFile, DirectoryModeAndOwnerThroughItsDescriptor) {
  TempDir tmp;
  Umask mask(077);
  const std::string dir = tmp / "reports/x";
  ASSERT_TRUE(makeDirs(dir, 0775));
  EXPECT_EQ(statOf(tmp / "reports").st_mode & 07777, 0700u);
  ASSERT_TRUE(chmodPath(dir, 0775));
  ASSERT_TRUE(chownPath(dir, 7, 8));
  auto st = statOf(dir);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  EXPECT_EQ(st.st_uid, 7u);
  EXPECT_EQ(st.st_gid, 8u);
  EXPECT_TRUE(makeDirs(dir, 0700)) << "an existing directory is fine";
  auto gone = chmodPath(tmp / "gone", 0700);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "chmod " + (tmp / "gone") + ": no such file or directory");
}

}  // namespace
}  // namespace crate_warden::ops

namespace crate_warden::ops {
namespace {

// A report cut short by a full disk must not stay behind looking complete: a file the write
// created is removed, one that was there before is left empty (its old content was truncated
// by the opening anyway), and its mode and owner stay.
TEST(ReportFile, AReportCutShortByAFullDiskIsRemovedOrLeftEmpty) {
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
    EXPECT_FALSE(std::filesystem::exists(fresh));

    const std::string old = dir + "/old.report";
    test::writeFile(old, "last week's report", 0640);
    ASSERT_EQ(::chown(old.c_str(), 1234, 5678), 0);
    auto file = ReportFile::create(old, 0600);
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->write(big).has_value());
    EXPECT_TRUE(file->close().has_value());
    struct ::stat st {};
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);

    // With room again, the same writer succeeds.
    EXPECT_TRUE(writeReportFile(fresh, "{}", ReportWriteOptions{}).has_value());
    EXPECT_EQ(test::readFile(fresh), "{}");
  });
}

}  // namespace
}  // namespace crate_warden::ops
