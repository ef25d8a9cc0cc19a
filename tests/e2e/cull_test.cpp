// SPDX-License-Identifier: MIT
// cull from the outside: which files a run removes and which it never touches, its result
// lines, its log lines and its JSON report, byte for byte.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;

constexpr std::string_view kOK = "OK: Completed successfully. All defined checks pass.\n";
constexpr time_t kOld = 1577836800;  // 2020-01-01, far beyond --age 720h

void setTimes(const std::string& path, time_t atime, time_t mtime) {
  const struct timespec ts[2] = {{atime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void oldFile(const std::string& path, std::string_view content = "backup") {
  test::makeDirs(fs::path(path).parent_path());
  test::writeFile(path, content);
  setTimes(path, kOld, kOld);
}

void setFlags(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << path;
  ::close(fd);
}

bool exists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The immutable and append-only flags of path.
int stopFlagsOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  int flags = 0;
  EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path;
  ::close(fd);
  return flags & (FS_IMMUTABLE_FL | FS_APPEND_FL);
}

// A run of the binary whose log file the test can read; the account databases are fixtures.
struct CullRun {
  RunResult result;
  std::string log;
};

const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "cwreport:x:4242:4343::/nonexistent:/bin/false\n";
const std::string kGroup =
    "root:x:0:\n"
    "cwreport:x:4343:\n";

// Runs crate_warden with args; `shell` (when given) runs first in the child's mount namespace,
// and the binary is then exec'd from that shell.
CullRun runCull(const std::vector<std::string>& args, const std::string& shell = "") {
  TempDir logDir("cw_e2e_log");
  TempDir home("cw_e2e_home");
  test::NsOptions ns;
  ns.passwd = kPasswd;
  ns.group = kGroup;
  ns.binds.push_back({logDir.path(), "/var/log"});
  ns.run.env = {"HOME=" + home.path(), "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  CullRun r;
  if (shell.empty()) {
    r.result = test::runBinaryInNamespace(ns, args);
  } else {
    ns.exec = {"/bin/sh", "-c", shell + "\nexec \"$0\" \"$@\"", test::crateWardenBinary()};
    ns.exec.insert(ns.exec.end(), args.begin(), args.end());
    r.result = test::runInNamespace(ns);
  }
  const std::string logFile = logDir / "cratewarden/cratewarden.log";
  if (exists(logFile)) r.log = test::readFile(logFile);
  return r;
}

// Runs crate_warden with args among the accounts of test::oneAccountNs.
CullRun runWithAccount(const std::vector<std::string>& args) {
  TempDir logDir("cw_e2e_log");
  TempDir home("cw_e2e_home");
  CullRun r{test::runBinaryInNamespace(test::oneAccountNs(logDir.path(), home.path()), args), ""};
  const std::string logFile = logDir / "cratewarden/cratewarden.log";
  if (exists(logFile)) r.log = test::readFile(logFile);
  return r;
}

bool logHas(const CullRun& r, std::string_view text) { return r.log.find(text) != std::string::npos; }

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (!exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Cull, CheckRunsAnswerWarnOrOkWithTheRootAsPassed) {
  TempDir dir;
  const std::string root = dir / "chroot";
  for (const char* f : {"a/one.bak", "a/b/two.7z", "three.bak"}) oldFile(root + "/" + f);
  oldFile(root + "/a/notes.txt");
  test::writeFile(root + "/fresh.bak", "new");

  auto warn = runCull({"--chroot", root + "/", "cull", "--age", "720h", "--check"});
  EXPECT_TRUE(warn.result.exitedWith(1)) << test::describe(warn.result);
  EXPECT_EQ(warn.result.out, "WARN: There are 3 matching files under " + root + "/ older than 720h0m0s.\n");
  EXPECT_TRUE(exists(root + "/a/one.bak") && exists(root + "/a/b/two.7z") && exists(root + "/three.bak"));
  EXPECT_TRUE(logHas(warn, "ops.Cull: Would cull 3 files from root path '" + root + "/' (DRY RUN)."));

  const std::string empty = dir / "empty";
  test::makeDirs(empty);
  auto ok = runCull({"--chroot", empty + "/", "-d", "cull", "-a", "720h", "-k"});
  EXPECT_TRUE(ok.result.exitedWith(0)) << test::describe(ok.result);
  EXPECT_EQ(ok.result.out, "OK: There are no matching files under " + empty + "/ older than 720h0m0s.\n");
  EXPECT_TRUE(logHas(ok, "ops.Cull: Now culling root path '" + empty + "/'.")) << ok.log;
  EXPECT_TRUE(logHas(ok, "ops.Cull: Found 0 matching files.")) << ok.log;
}

// An unmounted backup volume leaves the chroot root missing below its mount point: every mode
// says so instead of reporting a tree with nothing to cull, and writes no report.
TEST(Cull, MissingRootIsUnknownInEveryMode) {
  TempDir dir;
  const std::string mountPoint = dir / "data";
  test::makeDirs(mountPoint);
  oldFile(dir / "elsewhere/old.bak");
  const std::string root = mountPoint + "/chroot/";
  const std::string reports = dir / "reports";
  const std::string line = "UNKNOWN: lstat " + mountPoint + "/chroot: no such file or directory\n";
  for (const std::vector<std::string>& mode : {std::vector<std::string>{"--check"}, {"--dry-run"}, {}}) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    std::vector<std::string> args = {"--chroot", root, "cull", "-a", "720h", "--report-dir", reports + "/"};
    args.insert(args.end(), mode.begin(), mode.end());
    auto r = runCull(args);
    EXPECT_TRUE(r.result.exitedWith(3)) << test::describe(r.result);
    EXPECT_EQ(r.result.out, line);
    EXPECT_EQ(r.result.err, "");
    EXPECT_TRUE(logHas(r, "ops.Cull: Received error reading root path '" + root + "': lstat " + mountPoint +
                              "/chroot: no such file or directory"))
        << r.log;
    EXPECT_FALSE(logHas(r, "ops.Cull: Found ")) << "nothing searched";
    EXPECT_FALSE(exists(reports)) << "no report";
    EXPECT_TRUE(exists(dir / "elsewhere/old.bak"));
    EXPECT_EQ(filesIn(mountPoint), std::vector<std::string>{});
  }
}

TEST(Cull, RemovesOldBackupsWithFlagsAndNothingElse) {
  TempDir dir;
  const std::string root = dir / "chroot";
  oldFile(root + "/acct/plain.bak");
  oldFile(root + "/acct/immutable.bak");
  oldFile(root + "/acct/sub/append.7z");
  setFlags(root + "/acct/immutable.bak", FS_IMMUTABLE_FL);
  setFlags(root + "/acct/sub/append.7z", FS_APPEND_FL);
  // Named like backups and old, but not regular files.
  test::makeDirs(root + "/acct/dir.bak");
  setTimes(root + "/acct/dir.bak", kOld, kOld);
  oldFile(dir / "outside.bak");
  ASSERT_EQ(::symlink((dir / "outside.bak").c_str(), (root + "/acct/link.bak").c_str()), 0);
  setTimes(root + "/acct/link.bak", kOld, kOld);
  ASSERT_EQ(::mkfifo((root + "/acct/fifo.bak").c_str(), 0600), 0);
  setTimes(root + "/acct/fifo.bak", kOld, kOld);
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sock = root + "/acct/sock.bak";
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    setTimes(sock, kOld, kOld);
  }
  // Only the modification time counts. A backup made long ago and written again an hour ago
  // (its access time still old) is kept; one modified long ago but read recently is removed.
  test::writeFile(root + "/acct/rewritten.bak", "new");
  setTimes(root + "/acct/rewritten.bak", kOld, ::time(nullptr) - 3600);
  oldFile(root + "/acct/read.bak");
  setTimes(root + "/acct/read.bak", ::time(nullptr), kOld);
  oldFile(root + "/acct/notes.txt");

  auto r = runCull({"--chroot", root, "-d", "cull", "--age", "720h"});
  EXPECT_TRUE(r.result.exitedWith(0)) << test::describe(r.result) << r.log;
  EXPECT_EQ(r.result.out, kOK);
  EXPECT_EQ(filesIn(root + "/acct"), (std::vector<std::string>{"dir.bak", "fifo.bak", "link.bak", "notes.txt",
                                                               "rewritten.bak", "sock.bak", "sub"}));
  EXPECT_EQ(filesIn(root + "/acct/sub"), std::vector<std::string>{});
  EXPECT_TRUE(exists(dir / "outside.bak"));
  EXPECT_TRUE(logHas(r, "ops.Cull: Found 4 matching files.")) << r.log;
  EXPECT_TRUE(logHas(r, "ops.Cull: Finished culling 4 files from root path '" + root + "'.")) << r.log;
}

// The expected report entry of path as the run must have seen it.
std::string entryOf(const std::string& path, bool last) {
  struct statx st {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &st), 0) << path;
  auto t = [](const struct statx_timestamp& ts) {
    return "\"" + text::formatTimeUtc(text::Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), std::nullopt}) +
           "\"";
  };
  const text::FileMode mode = text::modeFromStat(st.stx_mode);
  return "\t\t" + text::jsonStr(path) + ": {\n\t\t\t\"mode\": " + std::to_string(mode) +
         ",\n\t\t\t\"mode_str\": \"" + text::formatMode(mode) +
         "\",\n\t\t\t\"times\": {\n\t\t\t\t\"accessed\": " + t(st.stx_atime) +
         ",\n\t\t\t\t\"changed\": " + t(st.stx_ctime) +
         ",\n\t\t\t\t\"created\": " + ((st.stx_mask & STATX_BTIME) ? t(st.stx_btime) : "null") +
         ",\n\t\t\t\t\"modified\": " + t(st.stx_mtime) + "\n\t\t\t}\n\t\t}" + (last ? "\n" : ",\n");
}

// The report the run left in dir: its name must be "cullsummary<part>_<seconds>.json" with the
// seconds of the run; its "now" (the run's clock reading) is checked for its form and returned.
std::string reportIn(const std::string& dir, const std::string& part, time_t from, time_t to,
                     std::string& now) {
  auto names = filesIn(dir);
  EXPECT_EQ(names.size(), 1u) << dir;
  if (names.size() != 1) return "";
  std::smatch m;
  EXPECT_TRUE(std::regex_match(names[0], m, std::regex("cullsummary" + part + "_(\\d+)\\.json"))) << names[0];
  if (m.empty()) return "";
  const long secs = std::stol(m[1]);
  EXPECT_GE(secs, from);
  EXPECT_LE(secs, to);
  const std::string doc = test::readFile(dir + "/" + names[0]);
  std::smatch n;
  EXPECT_TRUE(std::regex_search(doc, n, std::regex("\t\t\"now\": \"([^\"]*)\",\n")));
  if (!n.empty()) now = n[1];
  EXPECT_TRUE(std::regex_match(
      now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? \+0000 UTC m=\+\d+\.\d{9})")))
      << now;
  return doc;
}

TEST(Cull, DryAndCheckRunsWriteTheReportByteForByte) {
  TempDir dir;
  const std::string root = dir / "chroot";
  oldFile(root + "/acct/x.bak");
  oldFile(root + "/acct/b/y \"quoted\".7z");
  ASSERT_EQ(::chmod((root + "/acct/x.bak").c_str(), 04755), 0);
  oldFile(root + "/acct/keep.txt");
  test::writeFile(root + "/acct/new.bak", "new");
  const std::string entries =
      entryOf(root + "/acct/b/y \"quoted\".7z", false) + entryOf(root + "/acct/x.bak", true);

  struct Case {
    std::string flag, part, summary;
  };
  for (const Case& c : {Case{"--dry-run", "", "Would cull 2 files"}, Case{"--check", "chk", ""}}) {
    SCOPED_TRACE(c.flag);
    const std::string reports = dir / ("reports" + c.part);
    const time_t before = ::time(nullptr);
    auto r = runCull({"--chroot", root + "/", "cull", "-a", "720h", c.flag, "-p", R"(^.*\.(7z|bak)$)", "-r",
                      reports + "/"});
    const time_t after = ::time(nullptr);
    EXPECT_TRUE(r.result.exitedWith(c.part.empty() ? 0 : 1)) << test::describe(r.result) << r.log;
    std::string now;
    const std::string doc = reportIn(reports, c.part, before, after, now);
    EXPECT_EQ(doc,
              "{\n"
              "\t\"matcher\": {\n"
              "\t\t\"age\": \"720h0m0s\",\n"
              "\t\t\"base_ptrn\": \"^.*\\\\.(7z|bak)$\",\n"
              "\t\t\"follow_symlinks\": false,\n"
              "\t\t\"now\": \"" +
                  now +
                  "\",\n"
                  "\t\t\"path_ptrn\": null,\n"
                  "\t\t\"root\": \"" +
                  root +
                  "/\"\n"
                  "\t},\n"
                  "\t\"summary\": {\n"
                  "\t\t\"total_pruned\": 2\n"
                  "\t},\n"
                  "\t\"pruned\": {\n" +
                  entries + "\t}\n}\n");
    auto j = nlohmann::json::parse(doc);
    EXPECT_EQ(j["pruned"][root + "/acct/x.bak"]["mode"], 8389101);
    EXPECT_EQ(j["pruned"][root + "/acct/x.bak"]["mode_str"], "urwxr-xr-x");
    EXPECT_TRUE(exists(root + "/acct/x.bak")) << "a dry run removes nothing";
  }
}

TEST(Cull, ReportDirectoryModesAndOwnersWhateverTheUmask) {
  TempDir dir;
  const std::string root = dir / "chroot";
  test::makeDirs(root);
  for (const char* mask : {"077", "000"}) {
    SCOPED_TRACE(mask);
    const std::string reports = dir / (std::string("m") + mask) + "/deep/reports";
    auto r = runCull({"--chroot", root, "cull", "-a", "720h", "-n", "-r", reports + "/", "-u", "cwreport",
                      "-g", "cwreport", "-m", "0o0751", "-M", "0o0604"},
                     std::string("umask ") + mask);
    EXPECT_TRUE(r.result.exitedWith(0)) << test::describe(r.result) << r.log;
    struct ::stat st {};
    ASSERT_EQ(::stat((dir / (std::string("m") + mask)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, std::string(mask) == "077" ? 0700u : 0751u)
        << "a parent: --dmode less the umask";
    ASSERT_EQ(::stat(reports.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    auto names = filesIn(reports);
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(::stat((reports + "/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    auto j = nlohmann::json::parse(test::readFile(reports + "/" + names[0]));
    EXPECT_EQ(j["summary"]["total_pruned"], 0);
    EXPECT_TRUE(j["pruned"].is_null());
  }
}

// The report's owner is resolved before the search: a user or group that does not exist
// stops the run before the first removal, with the tree and the report directory untouched.
TEST(Cull, UnknownReportOwnerStopsTheRunBeforeAnyRemoval) {
  const struct {
    std::vector<std::string> owner;
    std::string error, log;
  } cases[] = {
      {{"-u", "nosuchuser"},
       "user: unknown user nosuchuser",
       "ops.Cull: Received error looking up user 'nosuchuser': user: unknown user nosuchuser"},
      {{"--group", "nosuchgroup"},
       "group: unknown group nosuchgroup",
       "ops.Cull: Received error looking up group 'nosuchgroup': group: unknown group nosuchgroup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    const std::string root = dir / "chroot";
    oldFile(root + "/a.bak");
    oldFile(root + "/b/c.7z");
    std::vector<std::string> args{"--chroot", root, "cull", "-a", "720h", "-r", dir / "reports/"};
    args.insert(args.end(), c.owner.begin(), c.owner.end());
    auto r = runCull(args);
    EXPECT_TRUE(r.result.exitedWith(3)) << test::describe(r.result);
    EXPECT_EQ(r.result.out, "UNKNOWN: " + c.error + "\n");
    EXPECT_TRUE(exists(root + "/a.bak"));
    EXPECT_TRUE(exists(root + "/b/c.7z"));
    EXPECT_FALSE(exists(dir / "reports"));
    EXPECT_TRUE(logHas(r, c.log)) << r.log;
    EXPECT_FALSE(logHas(r, "ops.Cull: Culled")) << r.log;
  }
}

TEST(Cull, OneFailedRemovalAmongFiveEndsUnknownWithThatErrorAndNoReport) {
  TempDir dir;
  const std::string root = dir / "chroot";
  for (const char* f : {"a/1.bak", "a/2.bak", "b/3.bak", "c/4.bak", "ro/5.bak"}) oldFile(root + "/" + f);
  const std::string ro = root + "/ro";
  auto r =
      runCull({"--chroot", root, "cull", "-a", "720h", "-r", dir / "reports/"},
              "mount --bind '" + ro + "' '" + ro + "' && mount -o remount,bind,ro '" + ro + "' || exit 99");
  EXPECT_TRUE(r.result.exitedWith(3)) << test::describe(r.result) << r.log;
  const std::string error = "remove " + ro + "/5.bak: read-only file system";
  EXPECT_EQ(r.result.out, "UNKNOWN: " + error + "\n");
  EXPECT_TRUE(logHas(r, "ops.Cull: Received error removing file '" + ro + "/5.bak': " + error)) << r.log;
  EXPECT_TRUE(logHas(r, "ops.Cull: Received error(s) while removing files: " + error)) << r.log;
  for (const char* f : {"a/1.bak", "a/2.bak", "b/3.bak", "c/4.bak"})
    EXPECT_FALSE(exists(root + "/" + f)) << f;
  EXPECT_TRUE(exists(ro + "/5.bak"));
  EXPECT_FALSE(exists(dir / "reports"));
}

// A flag read or write that fails is an error that names the call and the file, in the result
// line as in the log; strace makes the immutable backup's first ioctl (the read) fail, or its
// third (the write, after applyFdOf's own read).
TEST(Cull, FailedFlagCallsNameTheCallAndThePath) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const struct {
    std::string inject, error;
  } cases[] = {
      {"ioctl:error=EIO", "ioctl FS_IOC_GETFLAGS {}: input/output error"},
      {"ioctl:error=EPERM:when=3", "ioctl FS_IOC_SETFLAGS {}: operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inject);
    TempDir dir;
    const std::string root = dir / "chroot";
    const std::string locked = root + "/acct/locked.bak";
    oldFile(root + "/acct/plain.bak");
    oldFile(locked);
    setFlags(locked, FS_IMMUTABLE_FL);
    auto r = runCull({"--chroot", root, "cull", "-a", "720h"},
                     "exec strace -f -qq -o /dev/null -e trace=ioctl -e inject=" + c.inject + " -P '" +
                         locked + "' \"$0\" \"$@\"");
    setFlags(locked, 0);
    const std::string error = fmt::format(fmt::runtime(c.error), locked);
    EXPECT_TRUE(r.result.exitedWith(3)) << test::describe(r.result) << r.log;
    EXPECT_EQ(r.result.out, "UNKNOWN: " + error + "\n");
    EXPECT_TRUE(logHas(r, "'" + locked + "': " + error)) << r.log;
    EXPECT_TRUE(exists(locked));
    EXPECT_FALSE(exists(root + "/acct/plain.bak"));
  }
}

TEST(Cull, HardLinkedInodeKeepsItsFlagsThroughItsOtherLink) {
  // The flags belong to the inode, not to the name that cull removes: a backup hard-linked to a
  // name that cull does not remove (outside the root, or not named like a backup) keeps them.
  struct Case {
    std::string other;
    int flags;
  };
  for (const Case& c : {Case{"outside/keep.bak", FS_IMMUTABLE_FL}, Case{"chroot/acct/copy.txt", FS_APPEND_FL},
                        Case{"chroot/acct/sub/copy.txt", FS_IMMUTABLE_FL | FS_APPEND_FL}}) {
    SCOPED_TRACE(c.other);
    TempDir dir;
    const std::string root = dir / "chroot";
    const std::string old = root + "/acct/old.bak", other = dir / c.other;
    oldFile(old, "linked backup");
    test::makeDirs(fs::path(other).parent_path());
    ASSERT_EQ(::link(old.c_str(), other.c_str()), 0);
    oldFile(root + "/acct/lone.bak");
    setFlags(old, c.flags);
    setFlags(root + "/acct/lone.bak", c.flags);

    auto r = runCull({"--chroot", root, "-d", "cull", "-a", "720h"});
    EXPECT_TRUE(r.result.exitedWith(0)) << test::describe(r.result) << r.log;
    EXPECT_EQ(r.result.out, kOK);
    EXPECT_FALSE(exists(old));
    EXPECT_FALSE(exists(root + "/acct/lone.bak"));
    ASSERT_TRUE(exists(other));
    EXPECT_EQ(stopFlagsOf(other), c.flags);
    EXPECT_EQ(test::readFile(other), "linked backup");
    struct ::stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(logHas(r, "ops.Cull: Finished culling 2 files from root path '" + root + "'.")) << r.log;
    EXPECT_TRUE(logHas(r, "of file '" + old + "', which keeps 1 link(s).")) << r.log;
  }
}

// permissions makes old directories append-only (--append-age-dir) and old backups immutable
// (--immut-age); cull must still remove the old backups in them, and leave every directory
// with the flags permissions gave it. One directory holds enough hits to be removed by several
// batches at once.
TEST(Cull, RemovesBackupsInDirectoriesThatPermissionsMadeAppendOnly) {
  TempDir dir;
  const std::string root = dir / "chroot";
  const std::string home = root + "/home/cust_sqlbackup";
  std::vector<std::string> old, kept;
  for (int i = 0; i < 40; ++i) old.push_back(fmt::format("{}/many/{:02}.bak", home, i));
  for (const char* f : {"few/a.bak", "few/b.7z", "few/sub/c.bak", "top.bak"}) old.push_back(home + "/" + f);
  for (const auto& f : old) oldFile(f);
  for (const char* f : {"many/fresh.bak", "few/notes.txt"}) {
    kept.push_back(home + "/" + f);
    test::writeFile(kept.back(), "kept");
  }
  oldFile(home + "/few/notes.txt");
  const std::vector<std::string> dirs = {home + "/many", home + "/few", home + "/few/sub"};
  for (const auto& d : dirs) setTimes(d, kOld, kOld);
  std::sort(old.begin(), old.end());

  auto perms =
      runWithAccount({"-d", "-c", root, "permissions", "-I", "1h", "-a", "1h", "-r", dir / "perms.report"});
  ASSERT_TRUE(perms.result.exitedWith(0)) << test::describe(perms.result) << perms.log;
  for (const auto& d : dirs) ASSERT_EQ(stopFlagsOf(d), FS_APPEND_FL) << d;
  ASSERT_EQ(stopFlagsOf(old.front()), FS_IMMUTABLE_FL);

  const std::string reports = dir / "reports";
  auto r = runWithAccount({"-d", "-c", root, "cull", "-a", "720h", "-r", reports + "/"});
  EXPECT_TRUE(r.result.exitedWith(0)) << test::describe(r.result) << r.log;
  EXPECT_EQ(r.result.out, kOK);
  for (const auto& f : old) EXPECT_FALSE(exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(exists(f)) << f;
  for (const auto& d : dirs) EXPECT_EQ(stopFlagsOf(d), FS_APPEND_FL) << d;
  EXPECT_TRUE(
      logHas(r, fmt::format("ops.Cull: Finished culling {} files from root path '{}'.", old.size(), root)))
      << r.log;
  EXPECT_TRUE(logHas(r, "of directory '" + home + "/many' for culling.")) << r.log;
  auto names = filesIn(reports);
  ASSERT_EQ(names.size(), 1u);
  auto j = nlohmann::json::parse(test::readFile(reports + "/" + names[0]));
  EXPECT_EQ(j["summary"]["total_pruned"], old.size());
  std::vector<std::string> pruned;
  for (const auto& [path, entry] : j["pruned"].items()) pruned.push_back(path);
  EXPECT_EQ(pruned, old);
}

// A removal that fails in an immutable or append-only directory still leaves the directory
// with its flags; the other files in it are removed.
TEST(Cull, FailedRemovalInAFlaggedDirectoryStillPutsItsFlagsBack) {
  for (int flags : {FS_APPEND_FL, FS_IMMUTABLE_FL, FS_IMMUTABLE_FL | FS_APPEND_FL}) {
    SCOPED_TRACE(flags);
    TempDir dir;
    const std::string root = dir / "chroot";
    const std::string locked = root + "/acct/locked";
    for (const char* f : {"a.bak", "busy.bak", "c.bak"}) oldFile(locked + "/" + f);
    oldFile(dir / "elsewhere.bak");
    setFlags(locked, flags);
    // A file that is a mount point cannot be unlinked (EBUSY), whatever its directory's flags.
    auto r = runCull({"--chroot", root, "cull", "-a", "720h", "-r", dir / "reports/"},
                     "mount --bind '" + (dir / "elsewhere.bak") + "' '" + locked + "/busy.bak' || exit 99");
    EXPECT_TRUE(r.result.exitedWith(3)) << test::describe(r.result) << r.log;
    const std::string error = "remove " + locked + "/busy.bak: device or resource busy";
    EXPECT_EQ(r.result.out, "UNKNOWN: " + error + "\n");
    EXPECT_TRUE(logHas(r, "ops.Cull: Received error removing file '" + locked + "/busy.bak': " + error))
        << r.log;
    EXPECT_FALSE(exists(locked + "/a.bak"));
    EXPECT_FALSE(exists(locked + "/c.bak"));
    EXPECT_TRUE(exists(locked + "/busy.bak"));
    EXPECT_EQ(stopFlagsOf(locked), flags);
    EXPECT_FALSE(exists(dir / "reports"));
  }
}

TEST(Cull, LinksThatCannotBeReadAreNeitherHitsNorErrors) {
  // A customer's link loop or dangling link named like a backup can never be culled, so it
  // must not stop the run either.
  TempDir dir;
  const std::string root = dir / "chroot";
  oldFile(root + "/a/old.bak");
  ASSERT_EQ(::symlink("loop.bak", (root + "/a/loop.bak").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/x", (root + "/a/dangling.bak").c_str()), 0);
  auto r = runCull({"--chroot", root, "cull", "-a", "720h"});
  EXPECT_TRUE(r.result.exitedWith(0)) << test::describe(r.result) << r.log;
  EXPECT_FALSE(exists(root + "/a/old.bak"));
  EXPECT_TRUE(exists(root + "/a/loop.bak"));
  EXPECT_TRUE(exists(root + "/a/dangling.bak"));
}

TEST(Cull, BadPatternEndsUnknownBeforeSearching) {
  TempDir dir;
  oldFile(dir / "a.bak");
  auto r = runCull({"--chroot", dir.path(), "cull", "-a", "720h", "-p", "("});
  EXPECT_TRUE(r.result.exitedWith(3)) << test::describe(r.result);
  EXPECT_TRUE(r.result.out.starts_with("UNKNOWN: ")) << r.result.out;
  EXPECT_TRUE(logHas(r, "ops.Cull: Received error compiling filename pattern '(': ")) << r.log;
  EXPECT_TRUE(exists(dir / "a.bak"));
}

// While cull removes, a customer keeps replacing a directory and a file of the tree with
// symbolic links to a canary directory outside the root. Nothing in the canary may change.
TEST(Cull, SwapsForLinksNeverReachTheCanary) {
  TempDir dir;
  const std::string root = dir / "chroot";
  const std::string canary = dir / "canary";
  constexpr int kDirs = 60, kFiles = 80;
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = root + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".bak";
      oldFile(path);
      if (f % 10 == 0) setFlags(path, FS_IMMUTABLE_FL);
    }
  }
  for (int f = 0; f < kFiles; ++f) {
    const std::string path = canary + "/f" + std::to_string(f) + ".bak";
    oldFile(path, "canary");
    if (f % 2 == 0) setFlags(path, FS_IMMUTABLE_FL);
  }
  // Some directories are append-only, so cull lifts and restores directory flags while the
  // swaps go on; the canary directory is too, so a lift that went through a link would show.
  for (int d = 0; d < kDirs; d += 4) setFlags(root + "/d" + std::to_string(d), FS_APPEND_FL);
  setFlags(canary, FS_APPEND_FL);
  auto snapshot = [&] {
    std::string s = fmt::format("{} {:x}\n", canary, stopFlagsOf(canary));
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = canary + "/f" + std::to_string(f) + ".bak";
      struct statx st {};
      if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &st) != 0) {
        s += path + " missing\n";
        continue;
      }
      s += fmt::format("{} {} {} {}.{} {:x}\n", path, st.stx_mode, st.stx_nlink, st.stx_ctime.tv_sec,
                       st.stx_ctime.tv_nsec, st.stx_attributes);
    }
    return s;
  };
  const std::string before = snapshot();

  std::atomic<bool> stop{false};
  std::atomic<int> dirSwaps{0}, fileSwaps{0};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      // A parent directory: moved aside, a link to the canary put in its place, then back.
      const std::string d = root + "/d" + std::to_string(i % kDirs);
      if (::rename(d.c_str(), (d + ".aside").c_str()) == 0) {
        if (::symlink(canary.c_str(), d.c_str()) == 0) {
          ++dirSwaps;
          std::this_thread::yield();
          ::unlink(d.c_str());
        }
        ::rename((d + ".aside").c_str(), d.c_str());
      }
      // A file of another directory, likewise, for a link to the canary's file of that name.
      const std::string name = "/f" + std::to_string(i % kFiles) + ".bak";
      const std::string f = root + "/d" + std::to_string((i * 7 + 3) % kDirs) + name;
      if (::rename(f.c_str(), (f + ".aside").c_str()) == 0) {
        if (::symlink((canary + name).c_str(), f.c_str()) == 0) {
          ++fileSwaps;
          std::this_thread::yield();
          ::unlink(f.c_str());
        }
        ::rename((f + ".aside").c_str(), f.c_str());
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int swapsBefore = dirSwaps.load() + fileSwaps.load();
  auto r = runCull({"--chroot", root, "cull", "-a", "720h", "-w", "8"});
  const int swapsDuring = dirSwaps.load() + fileSwaps.load() - swapsBefore;
  stop = true;
  swapper.join();

  EXPECT_EQ(snapshot(), before);
  EXPECT_GT(dirSwaps.load(), 0);
  EXPECT_GT(fileSwaps.load(), 0);
  EXPECT_GT(swapsDuring, 0) << "no swap happened while cull ran";
  // The run itself only ever met vanished or replaced objects, which are not errors.
  EXPECT_TRUE(r.result.exitedWith(0)) << test::describe(r.result) << r.log;
  EXPECT_FALSE(fs::exists(canary + "/d0")) << "nothing was created in the canary";
  // While cull holds a directory lifted, the swapper can move it aside; with its flags back it
  // then cannot move back (an append-only directory cannot be renamed).
  for (int d = 0; d < kDirs; d += 4) {
    const std::string path = root + "/d" + std::to_string(d);
    EXPECT_EQ(stopFlagsOf(exists(path) ? path : path + ".aside"), FS_APPEND_FL) << d;
  }
}

}  // namespace
}  // namespace crate_warden
