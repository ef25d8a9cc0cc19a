// SPDX-License-Identifier: MIT
#include "ops/permissions/check_fix.hpp"

#include <chrono>
#include <deque>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fsutils/fs_attrs.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/support.hpp"

namespace crate_warden::ops::permissions {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Ages are subtracted from this fixed clock in whole seconds, so a case such as "exactly
// --immut-age old" sits on the boundary whenever the test runs.
constexpr int64_t kNow = 1'800'000'000;

// The uid and gid differ from each other, so a check or fix that mixed them up would show in the
// expectations.
permsUser account(bool locked) {
  permsUser u;
  u.locked = locked;
  u.uid = 4242;
  u.gid = 4243;
  u.u.Username = "a_sqlbackup";
  return u;
}

// The hits are built by hand and nothing is read from disk. The cases pin down the targets
// checkHit derives from the options, and when statx alone cannot settle the flags.
TEST(PermsCheck, TargetRules) {
  struct Case {
    std::string name;
    bool dir, homeRoot, locked, harden;
    // -1 means no shared group, and the target group is then the account's own 4243. With 5000,
    // the hardened home root goes to that group and keeps 0070 for it instead of 0.
    int64_t sharedGid;
    // An empty age turns its rule off.
    std::optional<text::Duration> immutAge, immutAgeDir, appendAgeDir;
    text::Duration age;
    // The mask tells which attribute bits the filesystem reported, attrs their values. Attributes
    // 0 with a full mask therefore means both flags are known to be clear.
    uint8_t attrs, attrsMask;
    text::FileMode fmode;
    // expected
    text::FileMode targetMode;
    int64_t targetGid;
    uint32_t addFlags;
    bool needsRead;  // at target by statx alone: no read
  };
  // The two bits are 0x10 and 0x20, so their union fits the uint8_t.
  const uint8_t both = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  // The ages compare strictly: a file of 2h under a 2h limit gets no flag, one of 3h does. For
  // directories, a set immutable age displaces the append-only one: at 90min with limits of 2h and
  // 1h no flag is added, while without the 2h limit the same directory becomes append-only.
  // Hardening needs a home root, a locked account and the option together; with one of them
  // lacking, the directory mode 0770 applies.
  const std::vector<Case> cases = {
      {"hardened home root", true, true, true, true, -1, {}, 1h, {}, 48h, 0, both, 0660, 0, 4243, 0, false},
      {"hardened home root, group",
       true,
       true,
       true,
       true,
       5000,
       {},
       {},
       {},
       1h,
       0,
       both,
       0660,
       0070,
       5000,
       0,
       false},
      {"unlocked home root",
       true,
       true,
       false,
       true,
       -1,
       {},
       {},
       {},
       1h,
       0,
       both,
       0660,
       0770,
       4243,
       0,
       false},
      {"locked, no --harden",
       true,
       true,
       true,
       false,
       -1,
       {},
       {},
       {},
       1h,
       0,
       both,
       0660,
       0770,
       4243,
       0,
       false},
      {"directory below it",
       true,
       false,
       true,
       true,
       -1,
       {},
       {},
       {},
       1h,
       0,
       both,
       0660,
       0770,
       4243,
       0,
       false},
      {"file exactly --immut-age old",
       false,
       false,
       false,
       false,
       -1,
       2h,
       {},
       {},
       2h,
       0,
       both,
       0660,
       0660,
       4243,
       0,
       false},
      {"file older than --immut-age",
       false,
       false,
       false,
       false,
       -1,
       2h,
       {},
       {},
       3h,
       0,
       both,
       0660,
       0660,
       4243,
       kImmutableFlag,
       true},
      {"dir older than both dir ages",
       true,
       false,
       false,
       false,
       -1,
       {},
       2h,
       1h,
       3h,
       0,
       both,
       0660,
       0770,
       4243,
       kImmutableFlag,
       true},
      {"dir between the dir ages",
       true,
       false,
       false,
       false,
       -1,
       {},
       2h,
       1h,
       90min,
       0,
       both,
       0660,
       0770,
       4243,
       0,
       false},
      {"dir older than --append-age-dir",
       true,
       false,
       false,
       false,
       -1,
       {},
       {},
       1h,
       90min,
       0,
       both,
       0660,
       0770,
       4243,
       kAppendOnlyFlag,
       true},
      {"target mode beyond 0o777",
       false,
       false,
       false,
       false,
       -1,
       {},
       {},
       {},
       1h,
       0,
       both,
       04660,
       04660,
       4243,
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paths::FsSearchResult hit;
    hit.Path = "/h/a_sqlbackup/x";
    // A directory starts at 0770 and a file at 0660, the usual targets, so a mode mismatch comes
    // from hardening or from the 04660 case.
    hit.Mode = (c.dir ? text::kModeDir | 0770 : 0660);
    hit.Uid = 4242;
    hit.Gid = 4243;
    hit.HasInfo = true;
    // For an age of 90min this gives 1'800'000'000 - 5400 = 1'799'994'600.
    hit.ModTime = {kNow - std::chrono::duration_cast<std::chrono::seconds>(c.age).count(), 0};
    hit.Attributes = c.attrs;
    hit.AttributesMask = c.attrsMask;
    Targets t;
    t.fmode = c.fmode;
    t.dmode = 0770;
    t.harden = c.harden;
    t.sharedGid = c.sharedGid;
    t.immutAge = c.immutAge;
    t.immutAgeDir = c.immutAgeDir;
    t.appendAgeDir = c.appendAgeDir;
    test::RecordingLogger log;
    auto r = checkHit(hit, c.homeRoot, account(c.locked), t, text::Time{kNow, 0, {}}, log);
    // checkHit can come back without a result, which the account walk skips; each hit here must
    // yield one before it is dereferenced.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TargetMode, c.targetMode);
    EXPECT_EQ(r->TargetUid, 4242);
    EXPECT_EQ(r->TargetGid, c.targetGid);
    EXPECT_EQ(r->AddFlags, c.addFlags);
    EXPECT_EQ(r->NeedsFlagRead, c.needsRead);
    // Only the nine permission bits of the hit are compared, so a target of 04660 counts as a
    // mismatch against a file of 0660.
    EXPECT_EQ(r->ModeMismatch, c.targetMode != (hit.Mode & 0777));
    // Support for inode flags is established by finishWithFlags, which has not run here.
    EXPECT_FALSE(r->SupportsAttrs);
  }
}

TEST(PermsTargets, FollowTheOptions) {
  internal::Perms opts;
  opts.Fmode = 0640;
  opts.Dmode = 0750;
  opts.HardenLocked = true;
  opts.SharedGrp = "backup";  // looked up by the run, not here
  // Three different durations, so that an age copied into the wrong field is noticed.
  opts.ImmutAge = text::Duration{1};
  opts.ImmutAgeDir = text::Duration{2};
  opts.AppendAgeDir = text::Duration{3};
  const Targets t = targetsOf(opts);
  EXPECT_EQ(t.fmode, 0640u);
  EXPECT_EQ(t.dmode, 0750u);
  EXPECT_TRUE(t.harden);
  EXPECT_EQ(t.sharedGid, -1);
  EXPECT_EQ(t.immutAge, text::Duration{1});
  EXPECT_EQ(t.immutAgeDir, text::Duration{2});
  EXPECT_EQ(t.appendAgeDir, text::Duration{3});
  // Options left at their defaults must keep the rule off; an age of zero would instead match
  // nearly every file.
  EXPECT_EQ(targetsOf(internal::Perms{}).immutAge, std::nullopt);
}

TEST(PermsCheck, FlagsAtTargetInStatxNeedNoRead) {
  paths::FsSearchResult hit;
  hit.Path = "/h/a/x.bak";
  hit.Mode = 0660;
  hit.Uid = 4242;
  hit.Gid = 4243;
  // Two hours old against a limit of one hour: the target includes the immutable flag in all three
  // checks below.
  hit.ModTime = {kNow - 7200, 0};
  Targets t;
  t.fmode = 0660;
  t.immutAge = 1h;
  test::RecordingLogger log;
  const text::Time now{kNow, 0, {}};

  // Both bits are reported and the immutable one is set, which proves the flag target met without
  // opening the file.
  hit.AttributesMask = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  hit.Attributes = STATX_ATTR_IMMUTABLE;
  auto known = checkHit(hit, false, account(false), t, now, log);
  EXPECT_TRUE(known->OK());
  EXPECT_FALSE(known->NeedsFlagRead);

  // The attribute bit from above stays set on purpose: without its mask bit it proves nothing, and
  // the flags have to be read.
  hit.AttributesMask = 0;  // a filesystem that does not report them
  auto unknown = checkHit(hit, false, account(false), t, now, log);
  EXPECT_TRUE(unknown->NeedsFlagRead);
  // An empty word means the filesystem keeps no flags. The age rule cannot be met there, yet the
  // result is OK, since otherwise the path would be reported on every run.
  finishWithFlags(*unknown, std::nullopt);  // and has no flags at all
  EXPECT_FALSE(unknown->SupportsAttrs);
  EXPECT_TRUE(unknown->OK());

  // A fresh check, because finishWithFlags has already completed the previous result in place.
  auto read = checkHit(hit, false, account(false), t, now, log);
  // The target is the word read plus the missing bit, 0x80000 | 0x10 = 0x80010, so flags the rules
  // do not govern are preserved.
  finishWithFlags(*read, 0x80000);
  EXPECT_TRUE(read->SupportsAttrs);
  EXPECT_TRUE(read->FsAttrsMismatch);
  EXPECT_EQ(read->TargetFlags, 0x80010u);
}

// A home root below a temporary directory, with a file in it, and the means to check and fix.
class PermsFix : public ::testing::Test {
 protected:
  // The order matters: the tree has to exist before HomeRoot::make, and the parent is opened
  // through the finished root. A failed assertion here keeps the test body from running.
  void SetUp() override {
    test::makeDirs(home_ + "/db");
    test::writeFile(file_, "data", 0644);
    auto home = HomeRoot::make(home_);
    ASSERT_TRUE(home) << home.error().text();
    root_.emplace(std::move(*home));
    auto parent = root_->openParent();
    ASSERT_TRUE(parent) << parent.error().text();
    parent_.emplace(std::move(*parent));
  }

  // The check of path as the search would see it, flags read.
  PermsResult checked(const std::string& path) {
    auto hit = paths::Match(paths::FsSearchCriteria{}, path);
    EXPECT_TRUE(hit) << hit.error().text();
    hits_.push_back(std::move(*hit));
    Targets t;
    t.fmode = 0660;
    t.dmode = 0770;
    // The account owns nothing yet, since the files are created by the test process, so a fresh
    // file differs in uid, gid and mode. No age is set, hence no flag is asked for.
    auto r = checkHit(hits_.back(), false, account(false), t, text::nowTime(), log_);
    EXPECT_TRUE(r);
    // checkHit is not told the home root, so the caller has to supply it before the flags are
    // read. The pointer is to the fixture's member, which outlives the results.
    r->Root = &*root_;
    safefs::ParentCache pc(*parent_);
    auto read = readFlags(pc, *r, log_);
    EXPECT_TRUE(read) << read.error().text();
    if (read) finishWithFlags(*r, read->word);
    return *r;
  }

  // Returns nullopt both when the path was fixed and when it was skipped, so tests tell the two
  // apart by the log and the state on disk. The hard link setting is a parameter, which keeps the
  // outcome independent of the host's sysctl.
  std::optional<Error> fix(const PermsResult& r, bool hardlinksProtected = true) {
    // A new cache for each call: no directory opened during the check carries over, and the path
    // is resolved again as it stands now.
    safefs::ParentCache pc(*parent_);
    return fixPerms(r, pc, hardlinksProtected, log_);
  }

  static void setFlag(const std::string& path, uint32_t bit) {
    // Opened read-only because an immutable file cannot be opened for writing; the flags can be
    // changed through such a descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fsutils::setAttrs(fd, bit));
    ::close(fd);
  }
  static uint32_t flagsOf(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto w = fsutils::getAttrs(fd);
    ::close(fd);
    // A word that cannot be read shows as 0, the same as no flags set.
    return w.value_or(0);
  }
  // Uses lstat, so a symbolic link is described itself and not its target.
  static struct ::stat statOf(const std::string& path) {
    struct ::stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  // Members are initialised in this order, and home_ and file_ are built from the ones before
  // them. Being first, the directory is also destroyed last, after the root and parent below.
  test::TempDir dir_{"cw_perms_fix"};
  std::string home_ = dir_ / "a_sqlbackup";
  std::string file_ = home_ + "/db/x.bak";
  std::optional<HomeRoot> root_;
  std::optional<safefs::Root> parent_;
  // A deque does not move its elements on push_back, so references to earlier hits survive further
  // calls of checked().
  std::deque<paths::FsSearchResult> hits_;
  test::RecordingLogger log_;
};

TEST_F(PermsFix, ImmutableFileWithTheWrongModeIsLiftedChangedAndLockedAgain) {
  setFlag(file_, kImmutableFlag);
  PermsResult r = checked(file_);
  ASSERT_TRUE(r.SupportsAttrs);
  // An immutable flag no rule asked for is not a mismatch: the check does not require its removal,
  // and the fix has to put it back.
  EXPECT_TRUE(r.ModeMismatch && r.UidMismatch && !r.FsAttrsMismatch);
  auto err = fix(r);
  ASSERT_FALSE(err) << err->text();
  auto st = statOf(file_);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4243u);
  EXPECT_TRUE(flagsOf(file_) & kImmutableFlag);
  // "FS Attrs: false" although the flag was lifted and set again, because the word ends as it
  // began.
  EXPECT_THAT(log_.lines(), HasSubstr("Successfully modified object at path '" + file_ +
                                      "' (UID: true, GID: true, Mode: true, FS Attrs: false)"));
}

TEST_F(PermsFix, ImmutablePathThatShouldAlsoBeAppendOnlyIsLiftedFirst) {
  setFlag(file_, kImmutableFlag);
  PermsResult r = checked(file_);
  ASSERT_TRUE(r.SupportsAttrs);
  // Only the flags differ: the kernel changes nothing but the immutable flag of an immutable
  // inode, so setting the target directly would fail on every run.
  r.UidMismatch = r.GidMismatch = r.ModeMismatch = false;
  // Added to the existing target, which already holds the immutable flag from the word read, so
  // both must be present at the end.
  r.TargetFlags |= kAppendOnlyFlag;
  r.FsAttrsMismatch = true;
  auto err = fix(r);
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(flagsOf(file_) & (kImmutableFlag | kAppendOnlyFlag), kImmutableFlag | kAppendOnlyFlag);
}

// Flags that appeared since the walk (a folder exchanged with one this run already locked) make
// the owner or mode change fail with EPERM: the path changed, and is skipped.
TEST_F(PermsFix, OwnerOrModeRefusedByFlagsSetSinceTheWalkIsSkippedAsChanged) {
  for (uint32_t bit : {kImmutableFlag, kAppendOnlyFlag}) {
    SCOPED_TRACE(bit);
    PermsResult r = checked(file_);
    ASSERT_TRUE(r.SupportsAttrs);
    // Set after the check, so the result still describes a file without flags and the fix has no
    // reason to lift any.
    setFlag(file_, bit);
    auto err = fix(r);
    EXPECT_FALSE(err) << err->text();
    EXPECT_EQ(statOf(file_).st_mode & 07777, 0644u) << "left as it is";
    EXPECT_EQ(flagsOf(file_) & bit, bit);
    EXPECT_THAT(log_.lines(), HasSubstr("File '" + file_ + "' disappeared; ignoring."));
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Cleared so that the next pass checks an unflagged file again, and so that the temporary
    // directory can be removed.
    ASSERT_TRUE(fsutils::unsetAttrs(fd, bit));
    ::close(fd);
  }
}

TEST_F(PermsFix, HardLinkedFileIsNotHandedOverUnlessLinksAreProtected) {
  // The second name lies outside the home root and shares the inode, so it reveals any change that
  // reaches beyond the account's tree.
  const std::string canary = dir_ / "canary";
  ASSERT_EQ(::link(file_.c_str(), canary.c_str()), 0);
  // Another owner's inode: left alone whatever fs.protected_hardlinks says, and no error.
  PermsResult other = checked(file_);
  // Shared means more than one link and an owner other than the account; after the chown below,
  // the same two links no longer count as shared.
  EXPECT_TRUE(other.SharedInode);
  for (const bool protectedLinks : {false, true}) {
    EXPECT_FALSE(fix(other, protectedLinks));
    auto st = statOf(canary);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // The account's own inode: its mode is fixed only where hard links are protected.
  ASSERT_EQ(::chown(file_.c_str(), 4242, 4243), 0);
  // Checked again because the owner is part of the result. Only the mode is left to fix, 0644 to
  // 0660.
  PermsResult own = checked(file_);
  EXPECT_FALSE(own.SharedInode);
  auto err = fix(own, /*hardlinksProtected=*/false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text(), HasSubstr("'" + file_ + "'"));
  EXPECT_THAT(err->text(), HasSubstr("2 hard links and fs.protected_hardlinks is not 1"));
  EXPECT_EQ(statOf(canary).st_mode & 07777, 0644u);
  EXPECT_FALSE(fix(own, /*hardlinksProtected=*/true));
  // The new mode is visible through the other name too, as both are one inode.
  EXPECT_EQ(statOf(canary).st_mode & 07777, 0660u);
}

// Whatever a customer does to a path between the walk and the fix (remove it, upload another
// file in its place, put a link there or in place of its directory), the fix skips it with the
// debug line and changes nothing that is there now.
TEST_F(PermsFix, PathGoneOrReplacedSinceTheWalkIsSkipped) {
  const std::string other = dir_ / "other", elsewhere = dir_ / "elsewhere";
  struct Case {
    std::string name;
    bool immutable;
    // Runs between the check and the fix.
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"removed", false, [&] { ASSERT_EQ(::unlink(file_.c_str()), 0); }},
      {"uploaded again", false,
       [&] {
         test::writeFile(other, "new upload", 0600);
         // Renaming a separately written file puts a different inode at the path; writing to the
         // existing file would have kept the inode the check saw.
         ASSERT_EQ(::rename(other.c_str(), file_.c_str()), 0);
       }},
      {"uploaded again over an immutable one", true,
       [&] {
         test::writeFile(other, "new upload", 0600);
         int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
         // The kernel refuses to rename over an immutable file, so the flag has to go first.
         ASSERT_TRUE(fsutils::unsetAttrs(fd, kImmutableFlag));
         ::close(fd);
         ASSERT_EQ(::rename(other.c_str(), file_.c_str()), 0);
       }},
      {"a link in its place", false,
       [&] {
         ASSERT_EQ(::unlink(file_.c_str()), 0);
         // The link dangles, since elsewhere was removed at the start of the pass.
         ASSERT_EQ(::symlink(elsewhere.c_str(), file_.c_str()), 0);
       }},
      {"a link in place of its directory", false,
       [&] {
         test::makeDirs(elsewhere);
         ASSERT_EQ(::rename((home_ + "/db").c_str(), (elsewhere + "/db").c_str()), 0);
         // The path still leads to the very inode that was checked, so comparing inodes would not
         // reveal the change; the fix must notice the link among the directories.
         ASSERT_EQ(::symlink((elsewhere + "/db").c_str(), (home_ + "/db").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::removeTree(home_ + "/db");
    test::removeTree(elsewhere);
    test::makeDirs(home_ + "/db");
    test::writeFile(file_, "data", 0644);
    if (c.immutable) setFlag(file_, kImmutableFlag);
    const PermsResult r = checked(file_);
    ASSERT_TRUE(r.UidMismatch && r.ModeMismatch);
    c.change();
    // Drops what the check logged, so that the exact comparison below covers the fix alone.
    log_.clear();
    auto err = fix(r);
    EXPECT_FALSE(err) << err->text();
    EXPECT_EQ(log_.lines(), "DEBUG ops.fixPermsAsync: File '" + file_ + "' disappeared; ignoring.\n");
    struct ::stat st {};
    // Follows links, and fails in the cases that leave nothing at the path. A fix that had acted
    // would show uid 4242 in place of 0.
    if (::stat(file_.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid, 0u) << "what is there now is left alone";
    }
    // Present only after the directory was moved; the file behind the link must keep its mode.
    if (::stat((elsewhere + "/db/x.bak").c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
  }
}

// The check's flag read skips a path gone or replaced since the walk in the same way; a path it
// cannot read for any other reason is an error.
TEST_F(PermsFix, FlagReadSkipsAVanishedPathAndFailsOnARealError) {
  auto hit = paths::Match(paths::FsSearchCriteria{}, file_);
  ASSERT_TRUE(hit);
  Targets t;
  auto r = checkHit(*hit, false, account(false), t, text::nowTime(), log_);
  r->Root = &*root_;
  safefs::ParentCache pc(*parent_);

  ASSERT_EQ(::chmod((home_ + "/db").c_str(), 0), 0);
  // With its usual capabilities root passes a directory of mode 0, so they are dropped for the
  // read to be denied.
  test::runWithoutDacCaps([&] {
    auto denied = readFlags(pc, *r, log_);
    ASSERT_FALSE(denied);
    EXPECT_THAT(denied.error().text(), HasSubstr(": permission denied"));
  });
  ASSERT_EQ(::chmod((home_ + "/db").c_str(), 0755), 0);

  test::writeFile(dir_ / "other", "new upload", 0600);
  // The path exists again but with another inode, and that counts as gone just as a missing path
  // does.
  ASSERT_EQ(::rename((dir_ / "other").c_str(), file_.c_str()), 0);
  auto replaced = readFlags(pc, *r, log_);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_TRUE(replaced->gone);

  ASSERT_EQ(::unlink(file_.c_str()), 0);
  log_.clear();
  auto vanished = readFlags(pc, *r, log_);
  ASSERT_TRUE(vanished) << vanished.error().text();
  EXPECT_TRUE(vanished->gone);
  EXPECT_EQ(log_.lines(), "DEBUG ops.chkPathPermsAsync: File '" + file_ + "' disappeared; ignoring.\n");
}

// The parent of a home root is opened again for every batch; a directory other than the one the
// evaluation began with is a changed object, not a place to act in.
TEST_F(PermsFix, HomeRootParentReplacedSinceTheEvaluationIsRefused) {
  // A sibling name, so the rename stays within one filesystem and the directory keeps its
  // identity.
  const std::string moved = dir_.path() + ".moved";
  ASSERT_EQ(::rename(dir_.path().c_str(), moved.c_str()), 0);
  // Builds the same path from new directories: by name nothing has changed, only the inodes have.
  test::makeDirs(home_);
  auto again = root_->openParent();
  test::removeTree(dir_.path());
  ASSERT_EQ(::rename(moved.c_str(), dir_.path().c_str()), 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(safefs::isGoneOrChanged(again.error())) << again.error().text();
  EXPECT_EQ(again.error().text(), dir_.path() + ": changed during processing");
  // Accepted again once the original directory is back: the refusal depends on the directory's
  // identity and leaves no lasting mark on the root.
  EXPECT_TRUE(root_->openParent());
}

}  // namespace
}  // namespace crate_warden::ops::permissions
