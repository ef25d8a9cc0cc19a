// SPDX-License-Identifier: MIT
#include "tests/e2e/flagged_tree.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace crate_warden::test {

// Builds a tree of old, flagged files and later reports what is left of it. Builder and reader
// form the same paths from the same two counts, so no directory is listed and stray entries go
// unseen. Flags are read and set by ioctl on a read-only descriptor.
int flagsOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  int flags = 0;
  EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path;
  ::close(fd);
  return flags;
}

void addFlags(const std::string& path, int add) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  int flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path;
  // The set call replaces the whole flag word, so the bits just read must go back with the new
  // one.
  flags |= add;
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << path;
  ::close(fd);
}

void flaggedTree(const std::string& home) {
  const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};
  for (int d = 0; d < kFlaggedDirs; ++d) {
    const std::string sub = fmt::format("{}/d{:02}", home, d);
    makeDirs(sub);
    for (int f = 0; f < kFlaggedFiles; ++f) {
      const std::string file = fmt::format("{}/f{:03}.bak", sub, f);
      writeFile(file, "backup");
      // Must precede the flag: an immutable file refuses new times.
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
      addFlags(file, FS_IMMUTABLE_FL);
    }
    // Comes after the files, since creating them renews the directory's mtime, and before
    // append-only, which refuses explicit times.
    ASSERT_EQ(::utimensat(AT_FDCWD, sub.c_str(), old, 0), 0);
    addFlags(sub, FS_APPEND_FL);
  }
}

FlaggedState flaggedStateOf(const std::string& home) {
  FlaggedState s;
  for (int d = 0; d < kFlaggedDirs; ++d) {
    const std::string sub = fmt::format("{}/d{:02}", home, d);
    if ((flagsOf(sub) & FS_APPEND_FL) == 0) s.lifted.push_back(sub);
    for (int f = 0; f < kFlaggedFiles; ++f) {
      const std::string file = fmt::format("{}/f{:03}.bak", sub, f);
      struct ::stat st {};
      // A removed file counts nowhere, not even as lifted; skipping it also keeps flagsOf from
      // failing the test on its open.
      if (::lstat(file.c_str(), &st) != 0) continue;
      ++s.files;
      if (st.st_uid != 0) ++s.changedFiles;
      if ((flagsOf(file) & FS_IMMUTABLE_FL) == 0) s.lifted.push_back(file);
    }
  }
  return s;
}

}  // namespace crate_warden::test
