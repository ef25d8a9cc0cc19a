// SPDX-License-Identifier: MIT
#include "lib/safefs/safefs.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/fsutils/fs_attrs.hpp"
#include "lib/text/text.hpp"
#include "tests/support/deep_tree.hpp"
#include "tests/support/support.hpp"

namespace crate_warden::safefs {
namespace {

using test::TempDir;

// Stands in for the walk's record: tests take an object's identity here before they pin it. If the
// lookup fails, the test is marked failed but goes on with a default Identity, whose type 0
// matches no real object.
Identity identityOfPath(const std::string& path) {
  auto id = safefs::identityAt(AT_FDCWD, path.c_str());
  EXPECT_TRUE(id) << path;
  return id.value_or(Identity{});
}

// Reads the raw inode flags through an open descriptor. w is an int because the kernel stores 32
// bits for this request, although its macro names a long. On failure the test is marked failed and
// the result is 0.
uint32_t flagWord(int fd) {
  int w = 0;
  EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &w), 0);
  return static_cast<uint32_t>(w);
}

// Everything about a canary that an action through a link could change.
struct Snapshot {
  // A missing path keeps every default, so a canary that was deleted compares unequal to the
  // snapshot taken while it existed.
  bool exists = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  // The change time moves on any change to the inode, even a chmod to the mode it already has, and
  // no call sets it back. An action that reached a canary shows here even if owner and mode look
  // the same.
  long ctimeSec = 0, ctimeNsec = 0;
  uint32_t flags = 0;
  bool operator==(const Snapshot&) const = default;
};

// Owner, mode and times come from lstat, but the flags need an open, which follows a link; the
// paths passed here are therefore real files and directories. O_NONBLOCK keeps the open from
// waiting on a FIFO. If the open fails, flags stay 0.
Snapshot snapshot(const std::string& path) {
  Snapshot s;
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s = {true, st.st_uid, st.st_gid, st.st_mode, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, 0};
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    s.flags = flagWord(fd);
    ::close(fd);
  }
  return s;
}

// Each TEST_P runs once per resolve mode on a fresh tree. The root is dir_/tree; outside is its
// sibling, so whatever lands there has escaped, and tree/a/link is a ready-made way out. Several
// tests change owners, set immutable flags or make device nodes, so they need root and a
// filesystem that keeps inode flags.
class SafeFs : public testing::TestWithParam<ResolveMode> {
 protected:
  void SetUp() override {
    test::makeDirs(dir_ / "tree/a/b");
    test::writeFile(dir_ / "tree/a/b/file", "data");
    test::writeFile(dir_ / "tree/a/plain", "x");
    test::makeDirs(dir_ / "outside");
    ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (dir_ / "tree/a/link").c_str()), 0);
    auto root = Root::open(dir_ / "tree", GetParam());
    ASSERT_TRUE(root) << root.error().text();
    root_.emplace(std::move(*root));
  }
  TempDir dir_;
  // Optional because a Root has no public constructor: it can only be moved in from what
  // Root::open returned.
  std::optional<Root> root_;
};

// What an action may skip as the walk's object no longer being there, and what must stay a
// failure: running out of descriptors, an I/O error or a refusal is never a vanished object.
TEST(SafeFsErrors, GoneOrChangedIsAbsenceOrReplacementOnly) {
  struct Case {
    int errnum;
    bool skipped;
  };
  // ENOTDIR, ELOOP and EXDEV are what resolving a path gives when a directory on it has become a
  // file, a link or a way out of the root. An errno of 0 says nothing about the object, so it must
  // not count as skipped either.
  const Case cases[] = {{ENOENT, true}, {ENOTDIR, true}, {ELOOP, true},       {ESTALE, true},
                        {EXDEV, true},  {EMFILE, false}, {EIO, false},        {EACCES, false},
                        {EPERM, false}, {ENOTTY, false}, {EOPNOTSUPP, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(isGoneOrChanged(sysError("open", "/x", c.errnum)), c.skipped);
  }
}

// Where inode numbers renumber, an object is the one the walk saw when its type, device, birth
// time and (a file's) shape agree; where they do not, the inode number decides as before.
TEST(SafeFsIdentity, RenumberedObjectsAreKnownByWhatStays) {
  const uint64_t shape = shapeOf(1000, 1577836800, 0);
  const Identity file{S_IFREG, 7, 100, {}, shape};
  auto with = [&](const std::function<void(Identity&)>& change) {
    Identity id = file;
    change(id);
    return id;
  };
  const Identity renumbered = with([](Identity& i) { i.ino = 555; });
  // Each row is compared with file (inode 100, device 7, 1000 bytes). Two rows mark the limits:
  // with an equal inode number a new size does not matter even where numbers may change, and with
  // a new number a file whose shape is unknown on one side is refused. A birth time known on one
  // side only is not compared.
  const struct {
    const char* what;
    Identity now;
    bool stable, renumbering;  // the answer on each kind of storage
  } cases[] = {
      {"the same object", file, true, true},
      {"renumbered, unchanged", renumbered, false, true},
      {"written since (same number)", with([](Identity& i) { i.shape = shapeOf(1001, 1577836800, 0); }), true, true},
      {"renumbered and another size", with([](Identity& i) { i.ino = 555; i.shape = shapeOf(1001, 1577836800, 0); }),
       false, false},
      {"renumbered and another time", with([](Identity& i) { i.ino = 555; i.shape = shapeOf(1000, 1577836801, 0); }),
       false, false},
      {"renumbered, now a directory", with([](Identity& i) { i.ino = 555; i.type = S_IFDIR; i.shape.reset(); }), false,
       false},
      {"renumbered, now a link", with([](Identity& i) { i.ino = 555; i.type = S_IFLNK; }), false, false},
      {"renumbered, another filesystem", with([](Identity& i) { i.ino = 555; i.dev = 8; }), false, false},
      {"renumbered, a birth only now known", with([](Identity& i) { i.ino = 555; i.birth = std::pair<int64_t, uint32_t>(1, 0); }),
       false, true},
      {"renumbered, shape unknown", with([](Identity& i) { i.ino = 555; i.shape.reset(); }), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sameObject(file, c.now, false), c.stable);
    EXPECT_EQ(sameObject(file, c.now, true), c.renumbering);
  }
  // A directory has no shape: its type and device say it, whatever its number.
  const Identity dir{S_IFDIR, 7, 100, {}, {}};
  // The missing shape is no obstacle for a directory, unlike for the regular file in the last row
  // above: 100 against 555 passes where numbers may change and fails where they are stable.
  EXPECT_TRUE(sameObject(dir, Identity{S_IFDIR, 7, 555, {}, {}}, true));
  EXPECT_FALSE(sameObject(dir, Identity{S_IFDIR, 7, 555, {}, {}}, false));
}

TEST_P(SafeFs, ResolvesOnlyRealDirectoriesBeneathTheRoot) {
  struct Case {
    const char* rel;
    int errnum;  // 0: resolves
  };
  // a/link fails although its target is a real directory, since being a link is enough. a/../..
  // climbs from a to the root and then above it, so both resolve modes answer EXDEV.
  const Case cases[] = {
      {"", 0},
      {"a", 0},
      {"a/b", 0},
      {"./a//b/", 0},
      {"a/link", ELOOP},
      {"a/link/x", ELOOP},
      {"a/plain", ENOTDIR},
      {"a/../..", EXDEV},
      {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto dir = root_->openDir(c.rel);
    if (c.errnum == 0) {
      ASSERT_TRUE(dir) << dir.error().text();
      // The path keeps the caller's spelling: "./a//b/" gives "<root>/./a//b/", not a cleaned
      // form, and the empty rel gives the root's path with no slash added.
      EXPECT_EQ(dir->path(), c.rel[0] ? dir_ / "tree/" + c.rel : dir_ / "tree");
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().errnum(), c.errnum) << dir.error().text();
      // A link, a plain file or an escape where a directory was expected counts as changed; only a
      // missing name is reported as gone.
      EXPECT_EQ(isChanged(dir.error()), c.errnum != ENOENT);
    }
  }
}

TEST_P(SafeFs, CreatesOnlyBeneathTheDirectoryAndThroughNoLink) {
  // This link dangles: a plain O_CREAT open that followed it would create outside/planted. The
  // link to kept covers the other danger, an O_TRUNC that empties an existing file outside.
  ASSERT_EQ(::symlink((dir_ / "outside/planted").c_str(), (dir_ / "tree/a/planted").c_str()), 0);
  test::writeFile(dir_ / "outside/kept", "kept");
  ASSERT_EQ(::symlink((dir_ / "outside/kept").c_str(), (dir_ / "tree/a/kept").c_str()), 0);
  struct Case {
    const char* rel;
    int errnum;  // 0: created or truncated
  };
  const Case cases[] = {
      {"a/new", 0},      {"a/b/file", 0},      {"a/link/x", ELOOP},     {"a/planted", ELOOP},
      {"a/kept", ELOOP}, {"../escape", EXDEV}, {"a/missing/x", ENOENT}, {"a", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // O_CREAT is left out on purpose, since createBeneath adds it. a/new exists afterwards only
    // because of that.
    auto fd = createBeneath(root_->fd(), c.rel, O_WRONLY | O_TRUNC, 0600, GetParam());
    if (c.errnum == 0) {
      ASSERT_TRUE(fd) << fd.error().text();
      EXPECT_EQ(::write(fd->get(), "x", 1), 1);
      // a/b/file held "data", so reading back exactly "x" shows that it was truncated; a write
      // without truncation would leave "xata".
      EXPECT_EQ(test::readFile(dir_ / "tree/" + c.rel), "x");
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().errnum(), c.errnum) << fd.error().text();
      // rfind with position 0 can match only at the start, so this is a prefix test for "open
      // <rel>: ".
      EXPECT_EQ(fd.error().text().rfind(std::string("open ") + c.rel + ": ", 0), 0u) << fd.error().text();
    }
  }
  EXPECT_EQ(::access((dir_ / "outside/x").c_str(), F_OK), -1);
  EXPECT_EQ(::access((dir_ / "outside/planted").c_str(), F_OK), -1);
  EXPECT_EQ(::access((dir_ / "escape").c_str(), F_OK), -1);
  EXPECT_EQ(test::readFile(dir_ / "outside/kept"), "kept");
  struct ::stat st {};
  ASSERT_EQ(::stat((dir_ / "tree/a/new").c_str(), &st), 0);
  // A umask such as 022 or 077 clears only group and other bits, so 0600 comes through unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(SafeFs, ActsOnThePinnedObject) {
  const std::string file = dir_ / "tree/a/b/file";
  ParentCache cache(*root_);
  auto obj = cache.pin(file, identityOfPath(file));
  ASSERT_TRUE(obj) << obj.error().text();
  EXPECT_EQ(obj->path(), file);
  EXPECT_EQ(obj->immutable(), std::optional<bool>(false));
  ASSERT_TRUE(obj->chown(1234, 4321));
  ASSERT_TRUE(obj->chmod(04750));  // after the owner change, which clears set-user-id
  struct ::stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 04750u);

  fsutils::FsAttrs want;
  want.Immutable = want.NoDumpFile = true;
  ASSERT_TRUE(obj->withFlagsFd([&](int fd) { return fsutils::applyFd(fd, want); }));
  // Pinned again because obj still holds the statx from its own pin, taken before the flag was
  // set; its immutable() would go on answering false.
  auto pinned = cache.pin(file, identityOfPath(file));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->immutable(), std::optional<bool>(true)) << "read from statx, before any open";
  EXPECT_EQ(pinned->appendOnly(), std::optional<bool>(false));
  EXPECT_FALSE(pinned->remove()) << "immutable";
  // An immutable file cannot be unlinked even by root, so the flag has to go before the removal
  // below can work. NoDumpFile stays set in want and does not hinder it.
  want.Immutable = false;
  ASSERT_TRUE(pinned->withFlagsFd([&](int fd) { return fsutils::applyFd(fd, want); }));
  ASSERT_TRUE(pinned->remove());
  EXPECT_NE(::access(file.c_str(), F_OK), 0);

  // The directory can be removed now only because its single entry, file, went in the step above.
  // The cache moves from parent a/b to parent a for this pin.
  auto dir = cache.pin(dir_ / "tree/a/b", identityOfPath(dir_ / "tree/a/b"));
  ASSERT_TRUE(dir) << dir.error().text();
  ASSERT_TRUE(dir->remove());
  EXPECT_NE(::access((dir_ / "tree/a/b").c_str(), F_OK), 0);
}

TEST_P(SafeFs, DirectoryFlagsGoToTheResolvedDirectoryWhateverReplacedItsPath) {
  auto dir = root_->openDir("a/b");
  ASSERT_TRUE(dir) << dir.error().text();
  // The directory moves away and a link to a canary takes its path. (Once it is append-only
  // nobody can move it, so the swap comes first.)
  const std::string canary = dir_ / "outside";
  const Snapshot before = snapshot(canary);
  ASSERT_EQ(::rename((dir_ / "tree/a/b").c_str(), (dir_ / "tree/a/moved").c_str()), 0);
  ASSERT_EQ(::symlink(canary.c_str(), (dir_ / "tree/a/b").c_str()), 0);

  fsutils::FsAttrs append;
  append.AppendOnly = true;
  ASSERT_TRUE(dir->withOwnFlagsFd([&](int fd) { return fsutils::applyFd(fd, append); }));
  auto st = dir->stat();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_NE(st->stx_attributes & STATX_ATTR_APPEND, 0u);
  // The directory is found under its new name, which shows that dir still refers to the inode it
  // resolved and not to the link now at a/b.
  EXPECT_EQ(identityOf(*st), identityOfPath(dir_ / "tree/a/moved"));
  // One descriptor serves both flag checks, before and after the clearing.
  int fd = ::open((dir_ / "tree/a/moved").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flagWord(fd) & FS_APPEND_FL, 0u);

  // An empty FsAttrs clears the append-only flag. Left set, it would forbid removing the
  // directory's entries and so block the cleanup of the temporary tree.
  ASSERT_TRUE(dir->withOwnFlagsFd([](int own) { return fsutils::applyFd(own, fsutils::FsAttrs{}); }));
  EXPECT_EQ(flagWord(fd) & FS_APPEND_FL, 0u);
  ::close(fd);
  EXPECT_EQ(snapshot(canary), before);
}

TEST_P(SafeFs, LinksOfARemovedObjectAreTheNamesItKeeps) {
  const std::string lone = dir_ / "tree/a/plain", linked = dir_ / "tree/a/b/file";
  ASSERT_EQ(::link(linked.c_str(), (dir_ / "outside/other").c_str()), 0);
  ParentCache cache(*root_);
  // plain has one name, so 0 remain after the removal; a/b/file also has the name outside/other,
  // so 1 remains.
  for (const auto& [path, left] : {std::pair{lone, 0u}, std::pair{linked, 1u}}) {
    SCOPED_TRACE(path);
    auto obj = cache.pin(path, identityOfPath(path));
    ASSERT_TRUE(obj) << obj.error().text();
    // The flag descriptor is what keeps the inode reachable after the unlink.
    ASSERT_TRUE(obj->withFlagsFd([](int) -> Result<void> { return {}; }));
    ASSERT_TRUE(obj->remove());
    auto links = obj->links();
    ASSERT_TRUE(links) << links.error().text();
    EXPECT_EQ(*links, left);
  }
}

TEST_P(SafeFs, RefusesAnObjectThatChanged) {
  const std::string file = dir_ / "tree/a/plain";
  const std::string canary = dir_ / "outside/canary";
  test::writeFile(canary, "canary");
  const Snapshot before = snapshot(canary);
  const Identity seen = identityOfPath(file);
  // The Dir is a temporary that is gone after this statement. The Object stays usable because it
  // shares ownership of the parent's descriptor.
  auto obj = root_->openDir("a")->pin("plain", seen);
  ASSERT_TRUE(obj);
  // Replace the file with a link to the canary after pinning it.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::symlink(canary.c_str(), file.c_str()), 0);
  // The removal matters as much as the others: an unlink by name would not touch the canary, but
  // it would delete an entry that the walk never saw. The unlink further down succeeds only if the
  // link is still there.
  const std::function<Result<void>()> actions[] = {
      [&] { return obj->chown(1234, 1234); },
      [&] { return obj->chmod(0777); },
      [&] { return obj->withFlagsFd([](int fd) { return fsutils::setAttrs(fd, FS_NODUMP_FL); }); },
      [&] { return obj->remove(); },
  };
  for (std::size_t i = 0; i < std::size(actions); ++i) {
    SCOPED_TRACE(i);
    auto r = actions[i]();
    ASSERT_FALSE(r);
    EXPECT_TRUE(isChanged(r.error())) << r.error().text();
  }
  // Pinning again sees the link and refuses it; another file under the same name too.
  auto again = root_->openDir("a")->pin("plain", seen);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), file + ": changed during processing");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // The new file may be given the old inode number again; its birth time then tells the two apart
  // where the filesystem reports one.
  test::writeFile(file, "other");
  EXPECT_FALSE(root_->openDir("a")->pin("plain", seen));
  EXPECT_EQ(snapshot(canary), before);
  EXPECT_TRUE(isNotExist(root_->openDir("a")->pin("gone", seen).error()));
  EXPECT_EQ(root_->split(dir_ / "elsewhere/x").error().errnum(), EXDEV);
}

TEST_P(SafeFs, FlagsNeverOpenAFifoSwappedInAfterThePin) {
  const std::string file = dir_ / "tree/a/plain";
  auto obj = root_->openDir("a")->pin("plain", identityOfPath(file));
  ASSERT_TRUE(obj);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // A writer blocks in open until someone opens the FIFO for reading; opening the name would
  // release it (and would have opened a device node just as well).
  std::atomic<bool> released{false};
  std::thread writer([&] {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    released = true;
    if (fd >= 0) ::close(fd);
  });
  // Gives the writer time to block in its open. If it arrived late, a brief open of the FIFO by
  // withFlagsFd could pass unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool called = false;
  auto r = obj->withFlagsFd([&](int) {
    called = true;
    return Result<void>();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(isChanged(r.error())) << r.error().text();
  EXPECT_FALSE(called);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released) << "the FIFO was opened";
  // Lets the writer go whatever the result was. Opening for reading with O_NONBLOCK returns at
  // once, and the descriptor is closed only after the join so that a reader is present until the
  // writer's open has returned.
  int unblock = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (unblock >= 0) ::close(unblock);
}

// A flag read by identity alone (no pinned Object): whatever took the name's place since the
// walk is refused without being opened; a FIFO's blocked writer stays blocked.
TEST_P(SafeFs, FlagReadByIdentityOpensNothingButWhatTheWalkSaw) {
  const std::string dir = dir_ / "tree/a/b", file = dir_ / "tree/a/plain";
  const Identity dirId = identityOfPath(dir), fileId = identityOfPath(file);
  auto a = root_->openDir("a");
  ASSERT_TRUE(a);
  auto read = [&](const char* name, const Identity& id, bool* called) {
    return a->withFlagsFd(name, id, [&](int fd) -> Result<void> {
      *called = true;
      if (auto w = fsutils::getAttrs(fd); !w) return fail(w.error());
      return {};
    });
  };
  // The two expected types take different routes to a readable descriptor: a directory is opened
  // directly, a regular file through O_PATH and its /proc link.
  for (auto [name, id] : {std::pair{"b", dirId}, std::pair{"plain", fileId}}) {
    bool called = false;
    auto r = read(name, id, &called);
    EXPECT_TRUE(r && called) << name << ": " << (r ? "" : r.error().text());
  }

  struct Case {
    const char* name;
    std::function<void(const std::string&)> replace;
    bool fifo;  // a writer waits on the replacement
  };
  const std::string outside = dir_ / "outside";
  // The last two rows replace an object with one of the same type, so a type check alone would let
  // them pass; only the identity comparison refuses them.
  const std::vector<Case> cases = {
      {"b", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"plain", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"b", [&](const std::string& p) { ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0); }, false},
      {"plain", [&](const std::string& p) { ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0); }, false},
      {"b", [](const std::string& p) { test::makeDirs(p); }, false},
      {"plain", [](const std::string& p) { test::writeFile(p, "other"); }, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ / (std::string("tree/a/") + c.name);
    const bool isDir = std::string_view(c.name) == "b";
    SCOPED_TRACE(path + (c.fifo ? " -> fifo" : ""));
    // The original is moved aside, not deleted. Its inode stays in use, so the replacement cannot
    // get the same number, and moving it back below makes dirId and fileId valid again for the
    // next row.
    ASSERT_EQ(::rename(path.c_str(), (dir_ / "moved").c_str()), 0);
    c.replace(path);
    std::atomic<bool> released{false};
    std::thread writer;
    if (c.fifo) {
      writer = std::thread([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        released = true;
        if (fd >= 0) ::close(fd);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool called = false;
    auto r = read(c.name, isDir ? dirId : fileId, &called);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isChanged(r.error())) << r.error().text();
    EXPECT_EQ(r.error().text(), path + ": changed during processing");
    EXPECT_FALSE(called);
    if (c.fifo) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(released) << "the FIFO was opened";
      int unblock = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      writer.join();
      if (unblock >= 0) ::close(unblock);
    }
    ASSERT_TRUE(std::filesystem::remove(path));
    ASSERT_EQ(::rename((dir_ / "moved").c_str(), path.c_str()), 0);
  }

  bool called = false;
  auto gone = read("gone", fileId, &called);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotExist(gone.error())) << gone.error().text();
  // plain is still a regular file here; only the expected type is a device. The answer is the
  // unsupported error, not a changed object, and the callback does not run.
  Identity device = fileId;
  device.type = S_IFCHR;
  auto dev = read("plain", device, &called);
  ASSERT_FALSE(dev);
  EXPECT_TRUE(isNotSupported(dev.error()));
  EXPECT_FALSE(called);
}

TEST_P(SafeFs, FlagsOfLinksAndDevicesAreUnsupported) {
  ASSERT_EQ(::mknod((dir_ / "tree/a/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  for (const char* name : {"link", "null"}) {
    SCOPED_TRACE(name);
    // Pinning without an expected identity accepts whatever is there, so this pins the link itself
    // and not the directory it points to.
    auto obj = root_->openDir("a")->pin(name);
    ASSERT_TRUE(obj);
    // The callback would succeed, so the error can only come from withFlagsFd refusing the type.
    auto r = obj->withFlagsFd([](int) { return Result<void>(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(isNotSupported(r.error()));
  }
}

TEST_P(SafeFs, CacheResolvesEachParentOnce) {
  ParentCache cache(*root_);
  auto a1 = cache.get("a");
  auto a2 = cache.get("a");
  ASSERT_TRUE(a1 && a2);
  // Equal numbers prove reuse because a1 is still open: a second resolution would have had to get
  // a different descriptor.
  EXPECT_EQ(a1->fd(), a2->fd());
  auto b = cache.get("a/b");
  ASSERT_TRUE(b);
  // The copy in a1 keeps its descriptor open after the cache has moved on, so the kernel cannot
  // hand the same number to b.
  EXPECT_NE(b->fd(), a1->fd());
  EXPECT_FALSE(cache.get("a/link"));
}

TEST_P(SafeFs, ResolvesChainsLongerThanPathMax) {
  // 17 names of 255 bytes: no single path reaches the bottom.
  const std::string rel = test::makeDeepChain(dir_ / "tree/a", 17, 'd', "old.bak", "x");
  // 17 names of 255 bytes and 16 slashes make 4351 bytes, plus 2 for "a/"; PATH_MAX is 4096.
  ASSERT_GT(rel.size() + 2, static_cast<std::size_t>(PATH_MAX));
  auto dir = root_->openDir("a/" + rel);
  ASSERT_TRUE(dir) << dir.error().text().substr(0, 80);
  EXPECT_EQ(dir->path(), dir_ / "tree/a/" + rel);
  // identityOfPath cannot be used here, as no system call takes a path this long. The file is
  // opened relative to the resolved directory and identified through its own descriptor with an
  // empty name.
  int fd = ::openat(dir->fd(), "old.bak", O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto seen = identityAt(fd, "");
  ::close(fd);
  ASSERT_TRUE(seen);
  ParentCache cache(*root_);
  auto obj = cache.pin(dir_ / "tree/a/" + rel + "/old.bak", *seen);
  ASSERT_TRUE(obj) << obj.error().text().substr(0, 80);
  ASSERT_TRUE(obj->remove());
  // A link anywhere in a long path is refused as in a short one.
  const std::string linked = "a/link/" + rel;
  // outside holds no such chain, so ELOOP also shows that the link is refused before anything
  // behind it is looked up.
  EXPECT_EQ(root_->openDir(linked).error().errnum(), ELOOP);
  // Slashes sit at 255, 511 and so on, every 256 bytes; the first from 3000 on is at 3071. mid is
  // thus 12 names, short enough for a plain symlink call, while the path tested below is again far
  // beyond PATH_MAX.
  const std::string mid = rel.substr(0, rel.find('/', 3000));
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (dir_ / "tree/a/" + mid + "/lnk").c_str()), 0);
  EXPECT_EQ(root_->openDir("a/" + mid + "/lnk/" + rel).error().errnum(), ELOOP);
}

// A customer swaps a file and its parent directory for symbolic links to canaries outside the
// tree, as fast as it can, while owner, mode, flag changes and removals run. The canaries must
// never change, and some actions must have been refused, which proves the swaps hit them.
TEST_P(SafeFs, SwapsForLinksNeverReachTheCanary) {
  const std::string canaryDir = dir_ / "outside";
  const std::string canaryFile = dir_ / "canary";
  test::writeFile(canaryFile, "canary", 0644);
  test::writeFile(canaryDir + "/file", "canary", 0644);
  const Snapshot fileBefore = snapshot(canaryFile), innerBefore = snapshot(canaryDir + "/file"),
                 dirBefore = snapshot(canaryDir);
  const std::string sub = dir_ / "tree/a/b";
  // Both levels lead out: b can become a link to outside, which has a file of its own under the
  // same name, and file can become a link to canaryFile. A lookup that followed either would end
  // at a canary.
  ASSERT_EQ(::symlink(canaryDir.c_str(), (dir_ / "tree/a/b.swap").c_str()), 0);
  ASSERT_EQ(::symlink(canaryFile.c_str(), (sub + "/file.swap").c_str()), 0);
  int aFd = ::open((dir_ / "tree/a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The descriptor stays with the real directory however often the name b is exchanged, so the
  // test can look at and recreate file without being caught by its own swaps.
  int subFd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(aFd, 0);
  ASSERT_GE(subFd, 0);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps two names in one step, so b is at each moment either the directory
      // or the link and never missing. The exchange of file fails, uncounted, while a removal has
      // left that name empty.
      if (::renameat2(aFd, "b", aFd, "b.swap", RENAME_EXCHANGE) == 0) ++swaps;
      if (::renameat2(subFd, "file", subFd, "file.swap", RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  enum Op { kChown, kChmod, kFlags, kRemove, kOps };
  long done[kOps] = {}, refused[kOps] = {};
  auto recreate = [&] {
    // Only in the real directory, by descriptor: never through a link.
    int fd = ::openat(subFd, "file", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (long i = 0;; ++i) {
    bool enough = true;
    // The loop ends early once each action has succeeded and been refused more than 200 times; a
    // slow machine runs into the deadline instead, and the checks at the end then ask for only one
    // of each.
    for (int op = 0; op < kOps; ++op) enough = enough && done[op] > 200 && refused[op] > 200;
    if (enough || std::chrono::steady_clock::now() > deadline) break;
    const Op op = static_cast<Op>(i % kOps);
    auto seen = identityAt(subFd, "file");
    if (!seen) {
      recreate();
      continue;
    }
    if (seen->type != S_IFREG) continue;  // the walk would not have seen a link as this file
    // A new cache each round forces the parent to be resolved again, so the lookup can meet a
    // swapped b. A cache kept across rounds would go on using the first directory.
    auto obj = ParentCache(*root_).pin(sub + "/file", *seen);
    // A refused pin counts as a refusal of the action that was due this round.
    Result<void> r = obj ? Result<void>() : fail(obj.error());
    if (obj) {
      switch (op) {
        case kChown:
          r = obj->chown(1000 + i % 7, 1000 + i % 5);
          break;
        case kChmod:
          r = obj->chmod(i % 2 ? 0600 : 0640);
          break;
        case kFlags:
          r = obj->withFlagsFd([&](int fd) {
            return i % 2 ? fsutils::setAttrs(fd, FS_NODUMP_FL) : fsutils::unsetAttrs(fd, FS_NODUMP_FL);
          });
          break;
        case kRemove:
          r = obj->remove();
          break;
        // Not reached, as i % kOps stays below kOps; it is listed so that the switch names each
        // enumerator.
        case kOps:
          break;
      }
    }
    if (r) {
      ++done[op];
      if (op == kRemove) recreate();
    } else {
      // Only a changed or missing object is an acceptable refusal. A permission or I/O error must
      // fail the test, not be counted as a swap.
      ASSERT_TRUE(isChanged(r.error()) || isNotExist(r.error())) << r.error().text();
      ++refused[op];
    }
  }
  stop = true;
  // The join has to come before the descriptors are closed, since the swapper uses both of them
  // until it ends.
  swapper.join();
  ::close(aFd);
  ::close(subFd);

  EXPECT_GT(swaps.load(), 100);
  for (int op = 0; op < kOps; ++op) {
    SCOPED_TRACE(op);
    EXPECT_GT(done[op], 0) << "the action never ran";
    EXPECT_GT(refused[op], 0) << "no swap ever met the action";
  }
  // The change time is part of the comparison, so even an action that left owner, mode and flags
  // as they were would show.
  EXPECT_EQ(snapshot(canaryFile), fileBefore);
  EXPECT_EQ(snapshot(canaryDir + "/file"), innerBefore);
  EXPECT_EQ(snapshot(canaryDir), dirBefore);
}

// Auto uses openat2 only where the kernel has it; on a kernel without it, the runs named Openat2
// also resolve component by component.
INSTANTIATE_TEST_SUITE_P(Modes, SafeFs, testing::Values(ResolveMode::Auto, ResolveMode::ComponentWise),
                         [](const testing::TestParamInfo<ResolveMode>& p) {
                           return p.param == ResolveMode::Auto ? "Openat2" : "ComponentWise";
                         });

}  // namespace
}  // namespace crate_warden::safefs
