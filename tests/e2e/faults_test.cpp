// SPDX-License-Identifier: MIT
// Disks fill and fail. Each case breaks one thing under cull or permissions (a full report
// disk, an unwritable report path, a read-only tree, a system call made to fail with strace's
// fault injection) and checks the status, the error the run gives, what the log says was
// removed, and that no cut-short report is left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;

constexpr time_t kOld = 1577836800;  // 2020-01-01

void oldFile(const std::string& path) {
  test::makeDirs(fs::path(path).parent_path());
  test::writeFile(path, "backup");
  const struct timespec ts[2] = {{kOld, 0}, {kOld, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool haveStrace() { return ::access("/usr/bin/strace", X_OK) == 0; }

struct Fault {
  std::string name;
  std::string shell;   // run in the child's mount namespace before the binary
  std::string wrap;    // words before the binary (strace and its options)
  bool perms = false;  // permissions instead of cull
  int status = 3;
  std::string out;   // text the result line must contain
  std::string log;   // text the log must contain ("" for none)
  std::size_t left;  // backups left in the tree afterwards (of 3)
};

TEST(Faults, EveryRunEndsWithItsStatusAClearErrorAndNoCutShortReport) {
  TempDir dir("cw_e2e_faults");
  const std::string root = dir / "chroot";
  const std::string home = root + "/home/cust_sqlbackup";
  const std::string reports = dir / "reports";
  const std::string permsReport = reports + "/perms.report";
  const std::string strace = "strace -f -qq -o /dev/null ";
  const std::vector<Fault> faults = {
      {"full report disk",
       fmt::format("mount -t tmpfs -o size=4k tmpfs {0}\nhead -c 1M /dev/zero > {0}/fill 2>/dev/null || true",
                   reports),
       "", false, 3, "no space left on device", "Culled 3 of 3 matching files", 0},
      {"report path is a file", fmt::format("rmdir {0} && echo x > {0}", reports), "", false, 3,
       "mkdir " + reports + ": not a directory", "Culled 3 of 3 matching files", 0},
      {"read-only tree", fmt::format("mount --bind -o ro {0} {0}", root), "", false, 3,
       "read-only file system", "Culled 0 of 3 matching files", 3},
      {"read-only tree, permissions", fmt::format("mount --bind -o ro {0} {0}", root), "", true, 3,
       "read-only file system", "", 3},
      {"unlinkat fails", "", strace + "-e inject=unlinkat:error=EIO", false, 3, "input/output error",
       "Culled 0 of 3 matching files", 3},
      {"ioctl fails", "chattr +i " + home + "/a.bak", strace + "-e inject=ioctl:error=EIO", false, 3,
       "input/output error", "Culled 2 of 3 matching files", 1},
      {"getdents64 fails", "", strace + "-e inject=getdents64:error=EIO", false, 3, "input/output error", "",
       3},
      {"fchown fails", "", strace + "-e inject=fchown,fchownat:error=EPERM", true, 3,
       "operation not permitted", "", 3},
      {"full report disk, permissions",
       fmt::format("mount -t tmpfs -o size=4k tmpfs {0}\necho 'last week' > {1}\n"
                   "head -c 1M /dev/zero > {0}/fill 2>/dev/null || true",
                   reports, permsReport),
       "", true, 3, "no space left on device", "", 3},
      {"report flush fails", "", strace + "-e inject=fdatasync:error=EIO", true, 3, "input/output error", "",
       3},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    if (!f.wrap.empty() && !haveStrace()) GTEST_SKIP() << "strace is not installed";
    if (fs::exists(root)) {
      ASSERT_EQ(test::runProgram({"chattr", "-R", "-ia", root}).exitCode, 0);
    }
    fs::remove_all(root);
    fs::remove_all(reports);
    test::makeDirs(reports);
    for (const char* name : {"a.bak", "sub/b.7z", "sub/deeper/c.bak"}) oldFile(home + "/" + name);
    // Owned by someone else, so that permissions has something to change.
    ASSERT_EQ(::chown((home + "/a.bak").c_str(), 4000, 4000), 0);

    TempDir logDir("cw_e2e_faults_log");
    test::NsOptions ns = test::oneAccountNs(logDir.path(), dir.path());
    std::vector<std::string> args =
        f.perms ? std::vector<std::string>{"-c", root, "permissions", "-r", permsReport}
                : std::vector<std::string>{"-c", root, "cull", "-a", "720h", "-r", reports + "/"};
    // What the report directory holds afterwards is listed inside the namespace, where the
    // case's own mounts are.
    const std::string listing = dir / "after.ls", lastReport = dir / "after.report";
    fs::remove(listing);
    fs::remove(lastReport);
    ns.exec = {"/bin/sh", "-c",
               "set -e\n" + f.shell + "\nset +e\n" + f.wrap + " \"$0\" \"$@\"\nrc=$?\n" +
                   fmt::format("ls -A {0} > {1} 2>/dev/null\n[ -f {2} ] && cat {2} > {3}\nexit $rc", reports,
                               listing, permsReport, lastReport),
               test::crateWardenBinary()};
    ns.exec.insert(ns.exec.end(), args.begin(), args.end());
    RunResult r = test::runInNamespace(ns);
    const std::string log = fs::exists(logDir / "cratewarden/cratewarden.log")
                                ? test::readFile(logDir / "cratewarden/cratewarden.log")
                                : "";

    EXPECT_TRUE(r.exitedWith(f.status)) << test::describe(r) << log;
    EXPECT_TRUE(r.out.starts_with("UNKNOWN: ")) << r.out;
    EXPECT_NE(r.out.find(f.out), std::string::npos) << r.out;
    if (!f.log.empty()) {
      EXPECT_NE(log.find(f.log), std::string::npos) << log;
    }
    std::size_t left = 0;
    for (const char* name : {"a.bak", "sub/b.7z", "sub/deeper/c.bak"}) left += fs::exists(home + "/" + name);
    EXPECT_EQ(left, f.left);
    // No cull report of a failed run and no temporary file of any report; a permissions report
    // that could not be written leaves the one before it as it was, or none.
    std::istringstream listed(fs::exists(listing) ? test::readFile(listing) : "");
    for (std::string name; std::getline(listed, name);) {
      EXPECT_FALSE(name.starts_with("cullsummary")) << name;
      EXPECT_FALSE(name.starts_with(".")) << name;
    }
    if (f.name == "full report disk, permissions") {
      EXPECT_EQ(test::readFile(lastReport), "last week\n");
    }
    if (f.name == "report flush fails") {
      EXPECT_FALSE(fs::exists(lastReport));
    }
  }
}

}  // namespace
}  // namespace crate_warden
