// SPDX-License-Identifier: MIT
#include "ops/summary/sizes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/workers/workers.hpp"
#include "tests/support/support.hpp"

namespace crate_warden::ops::summary {
namespace {

namespace fs = std::filesystem;

struct Sums {
  uint64_t dirs = 0, files = 0, bytes = 0;
};

// The same sums, read the plain way: one lstat per object.
Sums lstatSums(const std::string& root) {
  Sums s;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    s.bytes += static_cast<uint64_t>(st.st_size);
    s.dirs += S_ISDIR(st.st_mode);
    s.files += S_ISREG(st.st_mode);
  };
  add(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  return s;
}

TEST(SummarySizes, CountsEveryObjectOnce) {
  test::TempDir dir;
  const std::string root = dir / "chroot";
  test::makeDirs(root + "/a/deep/er");
  test::makeDirs(root + "/b");
  test::writeFile(root + "/a/x.bak", "hello\n");
  test::writeFile(root + "/b/y.7z", std::string(1000, 'y'));
  test::writeFile(root + "/b/empty", "");
  test::writeFile(dir / "big", std::string(100000, 'b'));
  // A link to a large file or to a directory adds its own length and is neither counted nor entered.
  ASSERT_EQ(::symlink((dir / "big").c_str(), (root + "/a/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (root + "/b/dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);

  summaryData d;
  d.Usage.Used = 30000;
  ASSERT_TRUE(Sizes(d, root));
  const Sums want = lstatSums(root);
  EXPECT_EQ(d.NumDirs, 5u);  // the root, a, a/deep, a/deep/er, b
  EXPECT_EQ(d.NumFiles, 3u);
  EXPECT_EQ(d.TotalSize, want.bytes);
  EXPECT_LT(d.TotalSize, 100000u);
  EXPECT_DOUBLE_EQ(d.AvgSize, 10000.0);

  // A root that is itself a link is not entered.
  ASSERT_EQ(::symlink(root.c_str(), (dir / "rootlink").c_str()), 0);
  summaryData l;
  ASSERT_TRUE(Sizes(l, dir / "rootlink"));
  EXPECT_EQ(l.NumDirs, 0u);
  EXPECT_EQ(l.TotalSize, root.size());
}

// Many directories, a directory larger than one task's slice, and a path longer than PATH_MAX:
// the sums are the same with one thread and with many.
TEST(SummarySizes, SameTotalsOnAnyPool) {
  test::TempDir dir;
  const std::string root = dir / "r";
  for (int i = 0; i < 40; ++i) {
    test::makeDirs(root + "/d" + std::to_string(i % 7) + "/e" + std::to_string(i));
    test::writeFile(root + "/d" + std::to_string(i % 7) + "/e" + std::to_string(i) + "/f",
                    std::string(i, 'x'));
  }
  test::makeDirs(root + "/flat");
  for (int i = 0; i < 5000; ++i)
    test::writeFile(root + "/flat/" + std::to_string(i), std::string(i % 13, 'z'));
  // 24 levels of 200-byte names: about 4.8 KB below the root.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string longName(200, 'n');
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(::mkdirat(fd, longName.c_str(), 0755), 0);
    int next = ::openat(fd, longName.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ASSERT_GE(::openat(fd, "bottom", O_CREAT | O_WRONLY, 0644), 0);
  ::close(fd);

  summaryData one, many;
  workers::Pool single(1), wide(16);
  ASSERT_TRUE(Sizes(one, root, &single));
  auto r = Sizes(many, root, &wide);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(one.NumDirs, 1u + 7u + 40u + 1u + 24u);
  EXPECT_EQ(one.NumFiles, 40u + 5000u + 1u);
  EXPECT_EQ(many.NumDirs, one.NumDirs);
  EXPECT_EQ(many.NumFiles, one.NumFiles);
  EXPECT_EQ(many.TotalSize, one.TotalSize);
}

TEST(SummarySizes, NoRegularFile) {
  test::TempDir dir;
  test::makeDirs(dir / "only/dirs");
  summaryData d;
  d.Usage.Used = 4096;
  ASSERT_TRUE(Sizes(d, dir / "only"));
  EXPECT_EQ(d.NumDirs, 2u);
  EXPECT_EQ(d.NumFiles, 0u);
  EXPECT_EQ(d.AvgSize, 0.0);
}

TEST(SummarySizes, FailuresEndTheWalk) {
  test::TempDir dir;
  const std::string root = dir / "root";
  test::makeDirs(root + "/open/inner");
  test::makeDirs(root + "/shut");
  test::writeFile(root + "/shut/file", "x");
  ASSERT_EQ(::chmod((root + "/shut").c_str(), 0), 0);
  test::runWithoutDacCaps([&] {
    summaryData s;
    auto r = Sizes(s, root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "open " + root + "/shut: permission denied");
  });
  ::chmod((root + "/shut").c_str(), 0755);

  // After the forked case: a fork while this process's pool threads run can leave ASan's
  // allocator locked in the child.
  summaryData d;
  auto missing = Sizes(d, dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lstat " + (dir / "missing") + ": no such file or directory");
}

}  // namespace
}  // namespace crate_warden::ops::summary
