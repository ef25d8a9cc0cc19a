// SPDX-License-Identifier: MIT
#include "lib/safefs/admin_path.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden::safefs {
namespace {

using test::TempDir;

constexpr uid_t kAlice = 4301, kBob = 4302;

void own(const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

void link(const std::string& target, const std::string& at, uid_t uid) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  own(at, uid);
}

bool exists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A root-owned tree with a customer's home in it:
//   root/            root             outside/         root, holds root's files
//   root/alice/      alice            root/alice/bob   bob, planted in alice's home
//   root/alice/own   alice            root/alice/mine  root (root's directory in alice's home)
//   root/byroot  -> root/alice        (root's link in root's directory)
//   root/abs     -> <tmp>/outside     (root's link, absolute target)
//   root/up      -> ../outside        (root's link, relative target with "..")
//   root/alice/out -> <tmp>/outside   (a link alice owns)
//   root/alice/rootlink -> <tmp>/outside (root's link in alice's directory)
//   root/loop -> loop                 (root's link to itself)
//   root/file                         a regular file
class AdminPath : public testing::Test {
 protected:
  void SetUp() override {
    test::makeDirs(tmp_ / "root/alice/own");
    test::makeDirs(tmp_ / "root/alice/bob");
    test::makeDirs(tmp_ / "root/alice/mine");
    test::makeDirs(tmp_ / "outside");
    test::writeFile(tmp_ / "root/file", "x");
    own(tmp_ / "root/alice", kAlice);
    own(tmp_ / "root/alice/own", kAlice);
    own(tmp_ / "root/alice/bob", kBob);
    link(tmp_ / "root/alice", tmp_ / "root/byroot", 0);
    link(tmp_ / "outside", tmp_ / "root/abs", 0);
    link("../outside", tmp_ / "root/up", 0);
    link(tmp_ / "outside", tmp_ / "root/alice/out", kAlice);
    link(tmp_ / "outside", tmp_ / "root/alice/rootlink", 0);
    link("loop", tmp_ / "root/loop", 0);
  }
  TempDir tmp_;
};

TEST_F(AdminPath, FollowsOnlyRootsLinksAndRefusesUnsafeTransitions) {
  struct Case {
    std::string rel;       // below tmp
    std::string resolved;  // below tmp; "" when refused
    int errnum;
    std::string text;  // the error text after tmp, when refused
  };
  const std::vector<Case> cases = {
      {"root/alice/own", "root/alice/own", 0, ""},
      {"root/./alice//own/", "root/alice/own", 0, ""},
      {"root/byroot/own", "root/alice/own", 0, ""},
      {"root/abs", "outside", 0, ""},
      {"root/up", "outside", 0, ""},
      {"root/alice/out", "", ELOOP, "/root/alice/out: not following a symbolic link that root does not own"},
      {"root/alice/rootlink", "", ELOOP,
       "/root/alice/rootlink: not following a symbolic link in a directory that root does not own"},
      {"root/alice/out/x/y", "", ELOOP,
       "/root/alice/out: not following a symbolic link that root does not own"},
      {"root/alice/bob", "", EPERM,
       "/root/alice/bob: unsafe path transition from a directory owned by 4301 to an object owned by 4302"},
      {"root/alice/mine", "", EPERM,
       "/root/alice/mine: unsafe path transition from a directory owned by 4301 to an object owned by 0"},
      {"root/alice/own/..", "root/alice", 0, ""},
      {"root/alice/own/../..", "", EPERM,
       "/root/alice/..: unsafe path transition from a directory owned by 4301 to an object owned by 0"},
      {"root/loop", "", ELOOP, "/root/loop: too many levels of symbolic links"},
      {"root/file", "", ENOTDIR, "/root/file: not a directory"},
      {"root/missing", "", ENOENT, "/root/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto dir = openAdminDir(tmp_ / c.rel);
    if (c.resolved.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().errnum(), c.errnum);
      EXPECT_EQ(dir.error().text(), "open " + tmp_.path() + c.text);
      continue;
    }
    ASSERT_TRUE(dir) << dir.error().text();
    struct ::stat want {};
    ASSERT_EQ(::stat((tmp_ / c.resolved).c_str(), &want), 0);
    EXPECT_EQ(dir->st.st_ino, want.st_ino);
    EXPECT_EQ(dir->path, tmp_ / c.resolved);
    // A real descriptor: the owner and mode are set through it.
    EXPECT_EQ(::fchmod(dir->fd.get(), dir->st.st_mode & 07777), 0);
  }
}

// Missing directories are made below the held parent, never through a link, and a refused path
// creates nothing.
TEST_F(AdminPath, CreatesMissingDirectoriesOnlyOnAnAcceptedPath) {
  const mode_t oldMask = ::umask(022);
  const AdminDirOptions create{.createMode = 0770};
  auto made = openAdminDir(tmp_ / "root/alice/own/new/deeper", create);
  ASSERT_TRUE(made) << made.error().text();
  // Made in alice's directory, as alice: the next run finds her directory there and passes.
  for (const std::string rel : {"root/alice/own/new", "root/alice/own/new/deeper"}) {
    SCOPED_TRACE(rel);
    struct ::stat st {};
    ASSERT_EQ(::lstat((tmp_ / rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, kAlice);
    EXPECT_EQ(st.st_gid, kAlice);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
  auto again = openAdminDir(tmp_ / "root/alice/own/new/deeper", create);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->st.st_ino, made->st.st_ino);
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0) << "the thread's file-system ids are root's again";

  // In root's directory, as root.
  ASSERT_TRUE(openAdminDir(tmp_ / "root/new", create));
  struct ::stat st {};
  ASSERT_EQ(::lstat((tmp_ / "root/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  for (const std::string rel : {"root/alice/out/new", "root/alice/bob/new", "root/alice/rootlink/new"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(openAdminDir(tmp_ / rel, create));
  }
  EXPECT_FALSE(exists(tmp_ / "outside/new"));
  EXPECT_FALSE(exists(tmp_ / "root/alice/bob/new"));

  auto blocked = openAdminDir(tmp_ / "root/file/sub", create);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "mkdir " + (tmp_ / "root/file") + ": not a directory");
  EXPECT_FALSE(openAdminDir("relative/path"));
  ::umask(oldMask);
}

TEST_F(AdminPath, BelowADirectoryNoLinkAndNoClimbingOut) {
  auto mount = openAdminDir(tmp_ / "root");
  ASSERT_TRUE(mount) << mount.error().text();
  struct Case {
    std::string rel;
    int errnum;  // 0: resolved
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"alice/own", 0},
      {"abs", ELOOP},
      {"byroot/own", ELOOP},
      {"alice/..", EXDEV},
      {"alice/bob", EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto dir = openAdminDirBelow(*mount, c.rel);
    if (c.errnum == 0) {
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(dir->path, c.rel.empty() ? tmp_ / "root" : tmp_ / ("root/" + c.rel));
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().errnum(), c.errnum) << dir.error().text();
    }
  }
}

}  // namespace
}  // namespace crate_warden::safefs
