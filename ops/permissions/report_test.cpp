// SPDX-License-Identifier: MIT
#include "ops/permissions/report.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden::ops::permissions {
namespace {

using namespace std::chrono_literals;

// Goes through the inline span overload, which wraps m with MismatchList::of, and returns the
// whole report as one string for exact comparison.
std::string render(const internal::Perms& opts, uint64_t total, const std::vector<const PermsResult*>& m) {
  fmt::memory_buffer out;
  renderPermsReport(out, opts, total, m);
  return fmt::to_string(out);
}

// A file off target in owner, group, mode and flags at once. The flag words differ only in 0x10,
// so the expected target attributes gain just the "i".
PermsResult fileAt0644() {
  PermsResult r;
  r.Path = "/c/home/a/db/x.bak";
  r.CurrentUid = 0;
  r.CurrentGid = 0;
  r.TargetUid = 4242;
  r.TargetGid = 4243;
  r.CurrentMode = 0644;
  r.TargetMode = 0660;
  r.SupportsAttrs = true;
  r.CurrentFlags = 0x80000;  // extents
  r.TargetFlags = 0x80010;   // and immutable
  r.UidMismatch = r.GidMismatch = r.ModeMismatch = r.FsAttrsMismatch = true;
  return r;
}

TEST(PermsReport, WithoutMismatches) {
  internal::Perms opts;
  EXPECT_EQ(render(opts, 7, {}), "\n7 total paths are OK.\n");
  // Hours are not folded into days: 72h prints as 72h0m0s.
  opts.MinAge = 72h;
  EXPECT_EQ(render(opts, 7, {}), "\n7 total paths older than 72h0m0s are OK.\n");
}

TEST(PermsReport, ListsEveryMismatchWithCurrentAndTargetState) {
  internal::Perms opts;
  PermsResult file = fileAt0644();
  PermsResult home;
  home.Path = "/c/home/a";
  home.IsDir = true;
  home.CurrentUid = home.TargetUid = 4242;
  home.CurrentGid = home.TargetGid = 4243;
  home.CurrentMode = 0770;
  // Only the mode differs here. SupportsAttrs stays unset, and the expected attribute columns are
  // all dashes.
  home.TargetMode = 0;
  home.ModeMismatch = true;
  // A mode appears in decimal, octal and symbolic form: 0770 is 7*64 + 7*8 = 504.
  const std::string lines =
      "Directory /c/home/a:\n"
      "\t(4242:4243, 504/0o770 (-rwxrwx---), ----------------------) does not match "
      "(4242:4243, 0/0o0 (----------), ----------------------)!\n"
      "File /c/home/a/db/x.bak:\n"
      "\t(0:0, 420/0o644 (-rw-r--r--), --------------e-------) does not match "
      "(4242:4243, 432/0o660 (-rw-rw----), ----i---------e-------)!\n";
  // The OK count is the total less the listed mismatches: 3 - 2 = 1.
  EXPECT_EQ(render(opts, 3, {&home, &file}),
            "\n1 paths of 3 total paths are OK.\nThe following 2 paths are mismatched:\n\n\n" + lines);
  opts.MinAge = 90min;
  EXPECT_EQ(
      render(opts, 3, {&home, &file}),
      "\n1 paths of 3 total paths older than 1h30m0s are OK.\nThe following 2 paths are mismatched:\n\n\n" +
          lines);
}

TEST(PermsReport, WrittenAtTheCanonicalPathAndTruncated) {
  test::TempDir dir("cw_perms_report");
  internal::Perms opts;
  opts.ReportFile = dir / "sub/dir/../r.report";
  PermsResult file = fileAt0644();
  std::vector<const PermsResult*> m{&file};

  // A total of 0 decides even though m holds an entry; not even the parent directory is made.
  ASSERT_TRUE(writePermsReport(opts, 0, m));  // no result: nothing written
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));

  test::makeDirs(dir / "sub");
  // Longer than the new report, so any old bytes left behind would break the content comparison
  // below.
  test::writeFile(dir / "sub/r.report", std::string(4096, 'x'), 0640);
  auto ok = writePermsReport(opts, 1, m);
  ASSERT_TRUE(ok) << ok.error().text();
  // The ".." is resolved in opts itself, although the test never creates sub/dir.
  EXPECT_EQ(opts.ReportFile, dir / "sub/r.report");
  EXPECT_EQ(test::readFile(opts.ReportFile), render(opts, 1, m));
}

}  // namespace
}  // namespace crate_warden::ops::permissions
