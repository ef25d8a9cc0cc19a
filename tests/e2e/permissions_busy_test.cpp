// SPDX-License-Identifier: MIT
// The permissions subcommand on a server as it is in production: thousands of accounts under a
// descriptor limit, and filesystems that answer the inode-flag ioctls with EOPNOTSUPP.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2,000 accounts, each with a home root, a directory and two backups on a tmpfs, checked, fixed
// and checked again by runs that may open 64 descriptors: every account is examined and fixed.
// (The home-root descriptors once lived outside the descriptor budget for the whole run, one
// per account, so such a run ended with "too many open files".)
TEST(PermsBusy, TwoThousandAccountsUnderSixtyFourDescriptorsAreCheckedAndFixed) {
  constexpr int kAccounts = 2000;
  constexpr int kPaths = 4 * kAccounts;  // home root, sub, a.bak, sub/b.bak
  test::TempDir dir("cw_e2e_perms_busy");
  test::TempDir logDir("cw_e2e_perms_busy_log");
  const std::string base = dir.path(), chroot = base + "/chroot", report = base + "/perms.report";

  test::NsOptions ns;
  ns.passwd = "root:x:0:0:root:/root:/bin/sh\n";
  ns.group = "root:x:0:\n";
  ns.shadow = "root:*:19000:0:99999:7:::\n";
  for (int i = 0; i < kAccounts; ++i) {
    const int uid = 10000 + i;
    *ns.passwd += fmt::format("u{0:04}_sqlbackup:x:{1}:{1}::/home/u{0:04}_sqlbackup:/bin/sh\n", i, uid);
    *ns.group += fmt::format("u{0:04}:x:{1}:\n", i, uid);
    *ns.shadow += fmt::format("u{:04}_sqlbackup:*:19000:0:99999:7:::\n", i);
  }
  ns.tmpfs.push_back({base, "64m"});
  ns.binds.push_back({logDir.path(), "/var/log"});
  ns.run.timeout = std::chrono::minutes(5);
  test::runInNamespace(ns, [&] {
    for (int i = 0; i < kAccounts; ++i) {
      const std::string home = fmt::format("{}/home/u{:04}_sqlbackup", chroot, i);
      test::makeDirs(home + "/sub");
      test::writeFile(home + "/a.bak", "backup");
      test::writeFile(home + "/sub/b.bak", "backup");
    }
    // The runs inherit the limit.
    const struct rlimit limit { 64, 64 };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    test::RunOptions o({"HOME=" + base, "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    o.timeout = std::chrono::minutes(2);
    auto perms = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {test::crateWardenBinary(), "-c", chroot, "permissions", "-r", report});
      return test::runProgram(args, o);
    };

    auto check = perms({"-k"});
    EXPECT_TRUE(check.exitedWith(2)) << test::describe(check);
    EXPECT_EQ(check.out, fmt::format("CRIT: {0} of {0} total paths are mismatched; see {1} for details.\n",
                                     kPaths, report));
    auto fix = perms({});
    EXPECT_TRUE(fix.exitedWith(0)) << test::describe(fix);
    EXPECT_EQ(fix.out, "OK: Completed successfully. All defined checks pass.\n");
    auto again = perms({"-k"});
    EXPECT_TRUE(again.exitedWith(0)) << test::describe(again);
    EXPECT_EQ(again.out, fmt::format("OK: {} paths are OK.\n", kPaths));

    int fixed = 0;
    for (int i = 0; i < kAccounts; ++i) {
      struct ::stat st {};
      const std::string b = fmt::format("{}/home/u{:04}_sqlbackup/sub/b.bak", chroot, i);
      fixed += ::lstat(b.c_str(), &st) == 0 && st.st_uid == static_cast<uid_t>(10000 + i) &&
               st.st_gid == static_cast<gid_t>(10000 + i);
    }
    EXPECT_EQ(fixed, kAccounts);
  });
}

bool haveStrace() { return ::access("/usr/bin/strace", X_OK) == 0; }

// A filesystem that answers the flag ioctls with EOPNOTSUPP (rather than ENOTTY) has no inode
// flags: permissions checks and fixes owner and mode there, as cull removes files there.
TEST(PermsBusy, FlagIoctlAnsweringEopnotsuppMeansNoFlags) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir("cw_e2e_perms_eopnotsupp");
  const std::string root = dir / "chroot", home = root + "/home/cust_sqlbackup";
  const std::string report = dir / "perms.report";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"permissions --check",
       {"permissions", "-k", "-r", report},
       2,
       fmt::format("CRIT: 2 of 2 total paths are mismatched; see {} for details.\n", report)},
      {"permissions",
       {"permissions", "-r", report},
       0,
       "OK: Completed successfully. All defined checks pass.\n"},
      {"permissions --check after the fix", {"permissions", "-k", "-r", report}, 0, "OK: 2 paths are OK.\n"},
      {"cull", {"cull", "-a", "720h"}, 0, "OK: Completed successfully. All defined checks pass.\n"},
  };
  test::makeDirs(home);
  test::writeFile(home + "/a.bak", "backup");
  const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home + "/a.bak").c_str(), old, 0), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir logDir("cw_e2e_perms_eopnotsupp_log");
    test::NsOptions ns = test::oneAccountNs(logDir.path(), dir.path());
    ns.exec = {"strace",
               "-f",
               "-qq",
               "-o",
               "/dev/null",
               "-e",
               "inject=ioctl:error=EOPNOTSUPP",
               test::crateWardenBinary(),
               "-d",
               "-c",
               root};
    ns.exec.insert(ns.exec.end(), c.args.begin(), c.args.end());
    auto r = test::runInNamespace(ns);
    const std::string logFile = logDir / "cratewarden/cratewarden.log";
    const std::string log = fs::exists(logFile) ? test::readFile(logFile) : "";
    EXPECT_TRUE(r.exitedWith(c.status)) << test::describe(r) << log;
    EXPECT_EQ(r.out, c.out);
    if (c.name == "permissions --check") {
      EXPECT_THAT(log, HasSubstr("Cannot check/modify FS ATTRS for '" + home +
                                 "/a.bak'; unsupported on this filesystem."));
    }
  }
  EXPECT_FALSE(fs::exists(home + "/a.bak")) << "culled";
}

}  // namespace
}  // namespace crate_warden
