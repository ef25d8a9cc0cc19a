// SPDX-License-Identifier: MIT
#include "ops/cull/remove.hpp"

#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/recording_logger.hpp"
#include "tests/support/support.hpp"

namespace crate_warden::ops::cull {
namespace {

using test::RecordingLogger;
using test::TempDir;

// Runs removeHits over real files in a temporary directory. A test writes *.bak files, dates them
// back to kOld and lets search record the hits; the same Now and Age that found them then go to
// removeHits, so both phases judge age by one clock. Between the two steps a test may change files
// or set inode flags, so the order of build, search, change and removal matters. Outcomes are read
// from the file system, the returned errors and the text the RecordingLogger collected.
constexpr time_t kOld = 1577836800;  // 2020-01-01

// Sets access and modification time alike, on a symbolic link itself rather than its target. A
// failed ASSERT here leaves only this helper; the calling test goes on.
void setMtime(const std::string& path, time_t mtime) {
  const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A directory counts as existing too, which the check of dir-now.bak relies on.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The hits of a cull search for old *.bak files under root, found now.
struct Found {
  // Kept beside the hits because removeHits needs the Now and Age of this very search.
  paths::FsSearchCriteria crit;
  std::vector<paths::FsSearchResult> hits;
};
Found search(const std::string& root) {
  Found f;
  f.crit = paths::backupFilesOlderThan(root, std::make_shared<const RE2>(R"(\.bak$)"), std::chrono::hours(720),
                                       text::nowTime());
  auto out = paths::SearchFsPaths(f.crit);
  EXPECT_TRUE(out.errors.empty());
  f.hits = std::move(out.hits);
  return f;
}

// What changed since the search is judged as what it is now: a file written again in place
// is kept; one that vanished, or is a directory now, is skipped; a file replaced under its old
// name is tried once more at the end, pinned afresh, and removed when it is still old, kept
// when it is a fresh upload. Nothing is left, so nothing counts against the run.
TEST(CullRemove, JudgesWhatChangedSinceTheSearchAsWhatItIsNow) {
  TempDir dir;
  const std::string root = dir / "tree";
  for (const char* name :
       {"a/renewed.bak", "a/replaced.bak", "a/reuploaded.bak", "a/gone.bak", "b/old.bak", "b/dir-now.bak"}) {
    const std::string path = root + "/" + name;
    test::makeDirs(root + "/" + std::string(name).substr(0, 1));
    test::writeFile(path, "backup");
    setMtime(path, kOld);
  }
  Found f = search(root);
  ASSERT_EQ(f.hits.size(), 6u);

  // A customer wrote renewed.bak again in place: same inode, new modification time.
  int fd = ::open((root + "/a/renewed.bak").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "fresh", 5), 5);
  ::close(fd);
  // replaced.bak is a new file under the old name, old in its times; reuploaded.bak a new one
  // with its own, fresh times; gone.bak vanished; dir-now.bak is a directory now.
  ASSERT_EQ(::unlink((root + "/a/replaced.bak").c_str()), 0);
  test::writeFile(root + "/a/replaced.bak", "other");
  setMtime(root + "/a/replaced.bak", kOld);
  ASSERT_EQ(::unlink((root + "/a/reuploaded.bak").c_str()), 0);
  test::writeFile(root + "/a/reuploaded.bak", "new");
  ASSERT_EQ(::unlink((root + "/a/gone.bak").c_str()), 0);
  ASSERT_EQ(::unlink((root + "/b/dir-now.bak").c_str()), 0);
  test::makeDirs(root + "/b/dir-now.bak");

  RecordingLogger log;
  workers::Semaphore sem(2);
  std::size_t skipped = 0, left = 0;
  auto errors = removeHits(f.hits, root, *f.crit.Now, *f.crit.Age, sem, log, nullptr, nullptr, &skipped, &left);
  EXPECT_TRUE(errors.empty()) << errors.front().text();
  EXPECT_TRUE(exists(root + "/a/renewed.bak"));
  EXPECT_FALSE(exists(root + "/a/replaced.bak"));
  EXPECT_TRUE(exists(root + "/a/reuploaded.bak"));
  EXPECT_TRUE(exists(root + "/b/dir-now.bak"));
  EXPECT_FALSE(exists(root + "/b/old.bak"));
  EXPECT_EQ(skipped, 4u);  // renewed, reuploaded, gone, dir-now
  EXPECT_EQ(left, 0u);
  const std::string lines = log.lines();
  for (const char* name : {"a/renewed.bak", "a/reuploaded.bak"}) {
    EXPECT_NE(lines.find("ops.Cull: File '" + root + "/" + name +
                         "' was modified since the search and is no longer old. Ignoring.\n"),
              std::string::npos)
        << lines;
  }
  for (const char* name : {"a/replaced.bak", "a/reuploaded.bak", "a/gone.bak", "b/dir-now.bak"}) {
    EXPECT_NE(lines.find("ops.Cull: File '" + root + "/" + name +
                         "' changed before culling. Trying it again at the end.\n"),
              std::string::npos)
        << lines;
  }
  for (const char* name : {"a/gone.bak", "b/dir-now.bak"}) {
    EXPECT_NE(
        lines.find("ops.Cull: File '" + root + "/" + name + "' disappeared before culling. Ignoring.\n"),
        std::string::npos)
        << lines;
  }
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Hits of one flagged directory are cut into batches that the pool runs at once. Each batch
// that arrives while another holds the directory lifted must not read the lifted flags as the
// directory's own, and the last one out puts them back.
TEST(CullRemove, BatchesOfOneFlaggedDirectoryShareOneLift) {
  TempDir dir;
  const std::string root = dir / "tree";
  const std::string flagged = root + "/flagged";
  test::makeDirs(flagged);
  test::makeDirs(root + "/plain");
  for (int i = 0; i < 300; ++i) {
    for (const std::string& d : {flagged, root + "/plain"}) {
      const std::string path = d + "/" + std::to_string(i) + ".bak";
      test::writeFile(path, "backup");
      setMtime(path, kOld);
    }
  }
  // The search and the creation of the files come before the flags are set, as an immutable
  // directory accepts no new entries.
  Found f = search(root);
  ASSERT_EQ(f.hits.size(), 600u);
  const int want = FS_IMMUTABLE_FL | FS_APPEND_FL;
  // The descriptor stays open over the removal, so the flags are read back from the same directory
  // that received them.
  int fd = ::open(flagged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  flags |= want;
  // Needs the privilege to change these flags and a file system that supports them; otherwise the
  // test stops here.
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);

  RecordingLogger log;
  workers::Semaphore sem(8);
  std::atomic<uint64_t> removed{0};
  auto errors = removeHits(f.hits, root, *f.crit.Now, *f.crit.Age, sem, log, &removed);
  EXPECT_TRUE(errors.empty()) << errors.front().text();
  EXPECT_EQ(removed, 600u);
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  ::close(fd);
  EXPECT_EQ(flags & want, want);
  const std::string lines = log.lines();
  const int lifts = countOf(lines, "ops.Cull: Lifted filesystem attributes '");
  // How often the directory is lifted depends on how the batches overlap in time, so only a
  // minimum is fixed; the counts below must then equal it.
  EXPECT_GE(lifts, 1) << lines;
  EXPECT_EQ(countOf(lines, "' of directory '" + flagged + "' for culling.\n"), lifts) << lines;
  EXPECT_EQ(countOf(lines, "ops.Cull: Restored filesystem attributes '"), lifts) << lines;
  EXPECT_EQ(countOf(lines, "' of directory '" + flagged + "'.\n"), lifts) << lines;
  EXPECT_EQ(countOf(lines, root + "/plain'"), 0) << "a directory without flags is left alone";
}

TEST(CullRemove, ARootThatIsItselfAnOldFile) {
  TempDir dir;
  const std::string file = dir / "lone.bak";
  test::writeFile(file, "backup");
  setMtime(file, kOld);
  Found f = search(file);
  ASSERT_EQ(f.hits.size(), 1u);
  RecordingLogger log;
  // The removal must also finish with a semaphore made from 0.
  workers::Semaphore sem(0);
  auto errors = removeHits(f.hits, file, *f.crit.Now, *f.crit.Age, sem, log);
  EXPECT_TRUE(errors.empty()) << errors.front().text();
  EXPECT_FALSE(exists(file));
}

}  // namespace
}  // namespace crate_warden::ops::cull
