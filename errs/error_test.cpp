// SPDX-License-Identifier: MIT
#include "errs/error.hpp"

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

}  // namespace
}  // namespace crate_warden
