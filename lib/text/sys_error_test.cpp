// SPDX-License-Identifier: MIT
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "lib/text/text.hpp"

namespace crate_warden {
namespace {

// Pins the exact text of system-call errors and the errno they carry. The table covers errors with
// a path and one without, where the space before the colon goes too. A second test checks the
// shortened path inside the message.
TEST(SysError, ReadsLikeThePlatform) {
  struct Case {
    std::string op, path;
    int errnum;
    std::string want;
  };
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

TEST(SysError, NamesALongPathShortened) {
  // This path has 5007 bytes, over the limit of 4096. It is plain ASCII, so both cuts fall exactly
  // at 2048 and 1024 bytes.
  const std::string longPath = "/" + std::string(5000, 'd') + "/x.bak";
  Error e = sysError("open", longPath, ENOENT);
  EXPECT_EQ(e.text(), "open " + longPath.substr(0, 2048) + "/…/" + longPath.substr(longPath.size() - 1024) +
                          ": no such file or directory");
}

}  // namespace
}  // namespace crate_warden
