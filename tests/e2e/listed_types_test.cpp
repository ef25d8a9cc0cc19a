// SPDX-License-Identifier: MIT
// The walk reads an entry's metadata only where the job needs it, trusting the type that the
// listing gives; where a filesystem gives none (DT_UNKNOWN), every entry is read. Both ways
// must give the answers of a local tree: the same tree is served through slowfs with the
// listed types and without them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

using test::RunResult;
using test::TempDir;

void setMtime(const std::string& path, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An account's tree with old and fresh backups, and names that match the backup pattern on a
// directory, a FIFO and links (an old directory, a fresh file).
void makeTree(const std::string& t) {
  const time_t old = std::time(nullptr) - 60 * 86400, fresh = std::time(nullptr) - 60;
  test::makeDirs(t + "/a/dir.bak");
  test::makeDirs(t + "/b/deep/x");
  for (const char* f :
       {"/a/old1.bak", "/a/old2.7z", "/a/note.txt", "/a/dir.bak/old3.bak", "/b/deep/x/old4.bak"}) {
    test::writeFile(t + f, "data");
    setMtime(t + f, old);
  }
  test::writeFile(t + "/a/fresh.bak", "new");
  setMtime(t + "/a/fresh.bak", fresh);
  ASSERT_EQ(::mkfifo((t + "/a/pipe.bak").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("fresh.bak", (t + "/a/to-fresh.bak").c_str()), 0);
  ASSERT_EQ(::symlink("dir.bak", (t + "/a/to-dir.bak").c_str()), 0);
  for (const char* d : {"/a/dir.bak", "/a/pipe.bak", "/b/deep/x", "/b/deep", "/b", "/a"})
    setMtime(t + d, old);
}

// Every object below t, by relative path, after t's name is cut.
std::vector<std::string> objects(const std::string& t) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(t)) {
    out.push_back(e.path().string().substr(t.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

RunResult runHere(const std::vector<std::string>& args) {
  std::vector<std::string> argv{test::crateWardenBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::RunOptions o;
  o.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return test::runProgram(argv, o);
}

TEST(ListedTypes, AnswersWithAndWithoutTypesInTheListing) {
  if (std::string why = test::SlowFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir{"cw_e2e_types"}, logDir{"cw_e2e_log"};
  struct Root {
    const char* name;
    std::string backing;  // the tree itself
    std::string mount;    // where it is served, "" for the local tree
    bool listTypes = true;
  };
  std::vector<Root> roots = {{"local disk", dir / "local", ""},
                             {"slowfs, types listed", dir / "typed", dir / "typed-m"},
                             {"slowfs, DT_UNKNOWN", dir / "untyped", dir / "untyped-m", false}};
  for (const auto& r : roots) {
    makeTree(r.backing);
    if (!r.mount.empty()) test::makeDirs(r.mount);
  }
  const std::vector<std::string> left = {"/a",          "/a/dir.bak",    "/a/fresh.bak",    "/a/note.txt",
                                         "/a/pipe.bak", "/a/to-dir.bak", "/a/to-fresh.bak", "/b",
                                         "/b/deep",     "/b/deep/x"};
  test::runInNamespace(test::oneAccountNs(logDir.path(), "/nonexistent"), [&] {
    std::vector<std::unique_ptr<test::SlowFs>> mounts;
    for (const auto& r : roots) {
      if (r.mount.empty()) continue;
      test::SlowFsOptions o;
      o.backing = r.backing;
      o.mountpoint = r.mount;
      o.listTypes = r.listTypes;
      std::string why;
      mounts.push_back(test::SlowFs::mount(o, &why));
      ASSERT_NE(mounts.back(), nullptr) << why;
    }
    for (const auto& r : roots) {
      SCOPED_TRACE(r.name);
      const std::string t = r.mount.empty() ? r.backing : r.mount;
      RunResult age = runHere({"-c", t + "/", "check-file-age", "-a", "24h"});
      EXPECT_TRUE(age.exitedWith(0)) << test::describe(age);
      EXPECT_EQ(age.out, "OK: 1 files under '" + t + "' are newer than '24h0m0s'.\n");
      RunResult check = runHere({"-c", t + "/", "cull", "-a", "720h", "--check"});
      EXPECT_TRUE(check.exitedWith(1)) << test::describe(check);
      EXPECT_EQ(check.out, "WARN: There are 4 matching files under " + t + "/ older than 720h0m0s.\n");
      RunResult cull = runHere({"-c", t + "/", "cull", "-a", "720h"});
      EXPECT_TRUE(cull.exitedWith(0)) << test::describe(cull);
      EXPECT_EQ(objects(t), left);
    }
  });
}

}  // namespace
}  // namespace crate_warden
