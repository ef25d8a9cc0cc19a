// SPDX-License-Identifier: MIT
#include "errs/error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "errs/errs.hpp"

namespace crate_warden {
namespace {

// Checks the text of errors that sysError builds from an operation, a path and an errno value, and
// the classifiers that sort such errors. errnoOf must give back the number passed in. The
// classifiers run over errno values they must accept and others they must refuse.
TEST(Error, SysErrorReadsLikeThePlatform) {
  struct Case {
    std::string op, path;
    int errnum;
    std::string want;
  };
  // With an empty path the separating space goes too: "getcwd: permission denied".
  const Case cases[] = {
      {"open", "/x/y", ENOENT, "open /x/y: no such file or directory"},
      {"ioctl", "/f", ENOTTY, "ioctl /f: inappropriate ioctl for device"},
      {"stat", "/etc/passwd/x", ENOTDIR, "stat /etc/passwd/x: not a directory"},
      {"getcwd", "", EACCES, "getcwd: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Error e = sysError(c.op, c.path, c.errnum);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(errnoOf(e), c.errnum);
  }
}

TEST(Error, SysErrorNamesALongPathShortened) {
  // The path has 5007 bytes: the text keeps its first 2048 and last 1024, so the file name at the
  // end stays readable.
  const std::string longPath = "/" + std::string(5000, 'd') + "/x.bak";
  Error e = sysError("open", longPath, ENOENT);
  EXPECT_EQ(e.text(), "open " + longPath.substr(0, 2048) + "/…/" + longPath.substr(longPath.size() - 1024) +
                          ": no such file or directory");
}

TEST(Error, Classification) {
  EXPECT_TRUE(isNotExist(sysError("stat", "/x", ENOENT)));
  EXPECT_FALSE(isNotExist(sysError("stat", "/x", ENOTDIR)));
  // A flag read on a filesystem without inode flags: ENOTTY, or what FUSE filesystems answer.
  for (int none : {ENOTTY, EOPNOTSUPP, ENOSYS, EINVAL})
    EXPECT_TRUE(isNotSupported(sysError("ioctl", "/x", none))) << none;
  for (int other : {0, EPERM, EACCES, EIO, ENOENT})
    EXPECT_FALSE(isNotSupported(sysError("ioctl", "/x", other))) << other;
  EXPECT_TRUE(isInvalidArgument(sysError("stat", "", EINVAL)));
  EXPECT_FALSE(isNotExist(Error("plain text")));
  for (int gone : {ENOENT, ENOTDIR, ELOOP}) EXPECT_TRUE(isGone(sysError("open", "/x", gone))) << gone;
  // Running out of descriptors or memory must not pass for a missing file.
  for (int other : {0, EMFILE, ENFILE, EIO, ENOMEM, EACCES, ENAMETOOLONG, EXDEV})
    EXPECT_FALSE(isGone(sysError("open", "/x", other))) << other;
  EXPECT_EQ(errs::ErrNoCmd.text(), "no command specified");
}

}  // namespace
}  // namespace crate_warden
