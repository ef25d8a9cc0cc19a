// SPDX-License-Identifier: MIT
#include "errs/error.hpp"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "errs/errs.hpp"

namespace crate_warden {
namespace {

TEST(Error, Classification) {
  EXPECT_TRUE(isNotExist(Error("stat /x", ENOENT)));
  EXPECT_FALSE(isNotExist(Error("stat /x", ENOTDIR)));
  // A flag read on a filesystem without inode flags: ENOTTY, or what FUSE filesystems answer.
  for (int none : {ENOTTY, EOPNOTSUPP, ENOSYS, EINVAL})
    EXPECT_TRUE(isNotSupported(Error("ioctl /x", none))) << none;
  for (int other : {0, EPERM, EACCES, EIO, ENOENT})
    EXPECT_FALSE(isNotSupported(Error("ioctl /x", other))) << other;
  EXPECT_TRUE(isInvalidArgument(Error("stat", EINVAL)));
  EXPECT_FALSE(isNotExist(Error("plain text")));
  for (int gone : {ENOENT, ENOTDIR, ELOOP}) EXPECT_TRUE(isGone(Error("open /x", gone))) << gone;
  for (int other : {0, EMFILE, ENFILE, EIO, ENOMEM, EACCES, ENAMETOOLONG, EXDEV})
    EXPECT_FALSE(isGone(Error("open /x", other))) << other;
  EXPECT_EQ(errs::ErrNoCmd.text(), "no command specified");
}

// The questions the walk, the search and the actions ask of a changed tree's errors, for the
// errnos that answer any of them; every other errno answers none of them (a real failure).
TEST(Error, VanishedObjectsByErrno) {
  struct Case {
    int errnum;
    Vanish cls;
    bool gone, goneOrMoved, changed;
  };
  const Case cases[] = {
      {ENOENT, Vanish::Removed, true, true, false},  {ENOTDIR, Vanish::Replaced, true, true, true},
      {ELOOP, Vanish::Replaced, true, true, true},   {EXDEV, Vanish::Moved, false, true, true},
      {ESTALE, Vanish::Stale, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(vanishOf(c.errnum), c.cls);
    EXPECT_EQ(isGone(c.errnum), c.gone);
    EXPECT_EQ(isGoneOrMoved(c.errnum), c.goneOrMoved);
    EXPECT_EQ(isChanged(Error("open /x", c.errnum)), c.changed);
    EXPECT_TRUE(isGoneOrChanged(Error("open /x", c.errnum)));
  }
  for (int e = 0; e < 4096; ++e) {
    if (std::ranges::any_of(cases, [e](const Case& c) { return c.errnum == e; })) continue;
    SCOPED_TRACE(e);
    EXPECT_EQ(vanishOf(e), Vanish::No);
    EXPECT_FALSE(isGone(e) || isGoneOrMoved(e) || isChanged(e) || isGoneOrChanged(e));
  }
}

}  // namespace
}  // namespace crate_warden
