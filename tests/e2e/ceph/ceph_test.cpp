// SPDX-License-Identifier: MIT
// Every subcommand on CephFS, the storage the tool is built for: the one-node test cluster that
// ctest's fixture runs (tests/support/ceph), mounted with ceph-fuse. Each run is made on the
// same tree twice, on a local tmpfs and on the cluster, and both answers must be the same once
// the two places' paths read alike. Where CephFS differs on purpose (no inode flags; a
// directory's size is the bytes below it; its mount type) the test says what it expects there.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/beside_local.hpp"
#include "tests/support/ceph_cluster.hpp"
#include "tests/support/report_text.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;
using test::Both;
using test::replaceAll;
using test::RunResult;
using ::testing::HasSubstr;

constexpr time_t kOld = 1577836800;  // 2020-01-01: old for every age below

// The accounts of every tree; c_sqlbackup has no fresh backup.
using Account = test::BackupAccount;
const std::vector<Account> kAccounts = {
    {"a_sqlbackup", 4101, true}, {"b_sqlbackup", 4102, true}, {"c_sqlbackup", 4103, false}};

void setTimes(const std::string& path, time_t when) {
  const struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void file(const std::string& path, std::size_t size, time_t mtime, mode_t mode = 0644, uid_t uid = 0,
          gid_t gid = 0) {
  test::writeFile(path, std::string(size, 'x'), mode);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0);
  setTimes(path, mtime);
}

// Per account, below <base>/chroot/backups/<name> (the home directory /backups/<name> under the
// chroot root): two old backups (one already at its owner and mode targets), a fresh one
// (except c_sqlbackup), an old file that is no backup, an old directory named like a backup,
// and an old link named like one. The home directory is root's, mode 0755.
void buildTree(const std::string& base) {
  for (std::size_t i = 0; i < kAccounts.size(); ++i) {
    const Account& a = kAccounts[i];
    const std::string h = base + "/chroot/backups/" + a.name;
    test::makeDirs(h + "/2024");
    test::makeDirs(h + "/dir.bak");
    file(h + "/old.7z", 3000 + i, kOld);
    file(h + "/2024/old.bak", 1000 + i, kOld, 0660, a.uid, a.uid + 1);
    file(h + "/notes.txt", 10, kOld);
    if (a.fresh) file(h + "/fresh.bak", 500 + i, ::time(nullptr) - 60);
    ASSERT_EQ(::symlink("old.7z", (h + "/link.bak").c_str()), 0);
    setTimes(h + "/link.bak", kOld);
    setTimes(h + "/2024", kOld);
    setTimes(h + "/dir.bak", kOld);
  }
}

// Every object below root, as "relative path" -> "type uid:gid mode size" (no size for a
// directory, whose size differs by filesystem).
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct ::stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    const char type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : '?';
    out[e.path().lexically_relative(root)] =
        fmt::format("{} {}:{} {:o}{}", type, st.st_uid, st.st_gid, st.st_mode & 07777,
                    type == 'd' ? std::string() : " " + std::to_string(st.st_size));
  }
  return out;
}

// The bytes of the objects below root (root included) that are not directories, and of those
// that are.
std::pair<uint64_t, uint64_t> byteSums(const std::string& root) {
  uint64_t other = 0, dirs = 0;
  struct ::stat st {};
  EXPECT_EQ(::lstat(root.c_str(), &st), 0);
  dirs += static_cast<uint64_t>(st.st_size);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    (S_ISDIR(st.st_mode) ? dirs : other) += static_cast<uint64_t>(st.st_size);
  }
  return {other, dirs};
}

class CephFs : public ::testing::Test, protected test::BesideLocal {
 protected:
  CephFs() : BesideLocal("cw_ceph") {}

  void SetUp() override {
    std::string why;
    mount_ = test::cephMount(&why);
    if (mount_.empty()) GTEST_SKIP() << why;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ceph_ = fmt::format("{}/{}.{}", mount_, info->name(), ::getpid());
    test::removeTree(ceph_);
    test::makeDirs(ceph_);
    test::makeDirs(local_);
  }
  void TearDown() override {
    if (!ceph_.empty()) {
      EXPECT_TRUE(test::removeTree(ceph_)) << ceph_;
    }
  }

  // Runs fn in a private mount namespace with the accounts, a tmpfs at local_, and the log
  // directory bound over /var/log; both trees are built first.
  void inNamespace(const std::function<void()>& fn) {
    test::NsOptions ns = namespaceWith(kAccounts, "64m");
    test::runInNamespace(ns, [&] {
      buildTree(local_);
      buildTree(ceph_);
      fn();
    });
  }

  std::string mount_;
  std::string& ceph_ = remote_;
};

// The pid of the cluster's metadata server as it runs now, from its own pid file (an MDS that
// the monitors fenced respawns with a new pid); 0 when it is not there.
pid_t mdsPid() {
  const char* dir = std::getenv("CW_CEPH_DIR");
  if (dir == nullptr) return 0;
  std::ifstream in(std::string(dir) + "/run/mds.a.pid");
  pid_t pid = 0;
  return in >> pid ? pid : 0;
}

// The state letter of a process (/proc/PID/stat), or '?'.
char stateOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return '?';
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Every name below dir.
std::vector<std::string> namesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The metadata server stopped (SIGSTOP) for the guard's lifetime. It is resumed on every way out
// of the test, and the guard waits, at most a minute, until the mount answers again (a
// directory made and removed below it), so the tests after it find the cluster as it was.
class StoppedMds {
 public:
  StoppedMds(pid_t pid, std::string probeDir) : pid_(pid), probeDir_(std::move(probeDir)) {
    stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
  }
  ~StoppedMds() { resume(); }
  StoppedMds(const StoppedMds&) = delete;
  StoppedMds& operator=(const StoppedMds&) = delete;

  bool stopped() const { return stopped_; }
  // Whether it is still stopped now (not resumed by anyone else).
  bool stillStopped() const { return stopped_ && stateOf(pid_) == 'T'; }

  // Resumes it and says whether the mount answers again.
  bool resume() {
    if (!stopped_) return true;
    stopped_ = false;
    ::kill(pid_, SIGCONT);
    test::RunOptions ro;
    ro.env = {"PATH=/usr/bin:/bin"};
    ro.timeout = std::chrono::minutes(1);
    RunResult r =
        test::runProgram({"/bin/sh", "-c", R"(mkdir "$0/.answers" && rmdir "$0/.answers")", probeDir_}, ro);
    EXPECT_TRUE(r.exitedWith(0)) << "the mount does not answer again: " << test::describe(r);
    return r.exitedWith(0);
  }

 private:
  pid_t pid_;
  std::string probeDir_;
  bool stopped_ = false;
};

// With its metadata server stopped, CephFS holds every request that needs it, in the kernel and
// beyond SIGKILL. The caller still has the line and the exit status, while the server is still
// stopped; once it resumes, the run that the storage held ends by itself and leaves nothing
// behind on the mount.
TEST_F(CephFs, AStoppedMetadataServerHoldsNoCaller) {
  inNamespace([&] {
    const pid_t mds = mdsPid();
    ASSERT_GT(mds, 0) << "no mds in the cluster's pids file";
    const std::vector<std::string> before = namesBelow(ceph_);
    struct Case {
      std::vector<std::string> args;
      int exit;
      std::string out;
    };
    const std::vector<Case> cases = {
        {{"--timeout", "2s", "check-mount", "-m", mount_},
         2,
         "CRIT: The mount path '" + mount_ + "' did not answer within 2s.\n"},
        {{"--timeout", "2s", "-c", ceph_ + "/chroot/", "check-file-age", "-a", "24h"},
         3,
         "UNKNOWN: Timed out after 2s while searching '" + ceph_ + "/chroot/'.\n"},
    };
    {
      StoppedMds stop(mds, ceph_);
      ASSERT_TRUE(stop.stopped());
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunResult r =
            test::runBinary(c.args, {"HOME=/root", "TZ=UTC", "PATH=/usr/bin:/bin"}, std::chrono::seconds(60));
        EXPECT_TRUE(r.exitedWith(c.exit)) << test::describe(r);
        EXPECT_EQ(r.out, c.out);
        // The answer came before the server was resumed.
        EXPECT_TRUE(stop.stillStopped());
      }
      ASSERT_TRUE(stop.resume());
    }
    // The held runs end once the storage answers (a zombie only waits to be reaped).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (test::statesOfRunsNaming(mount_).find_first_not_of('Z') != std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(test::statesOfRunsNaming(mount_).find_first_not_of('Z'), std::string::npos)
        << test::statesOfRunsNaming(mount_);
    EXPECT_EQ(namesBelow(ceph_), before);
  });
}

TEST_F(CephFs, ChecksAnswerAsOnLocalStorage) {
  inNamespace([&] {
    EXPECT_EQ(same(both({"-c", "{base}/chroot/", "check-file-age", "-a", "24h"}), 0),
              "OK: 2 files under '{base}/chroot' are newer than '24h0m0s'.\n");
    // The ages of the newest backups grow between the two runs: they are compared as "{age}".
    const struct {
      std::string age, out;
    } perAccount[] = {
        {"24h", "CRIT: 1 of 3 accounts have no files newer than '24h0m0s': c_sqlbackup (newest {age} ago)\n"},
        {"30s",
         "CRIT: 3 of 3 accounts have no files newer than '30s': a_sqlbackup (newest {age} ago), b_sqlbackup "
         "(newest {age} ago), c_sqlbackup (newest {age} ago)\n"},
    };
    for (const auto& c : perAccount) {
      SCOPED_TRACE(c.age);
      Both b = both({"-c", "{base}/chroot/", "check-file-age", "-a", c.age, "--per-account"});
      for (RunResult* r : {&b.local, &b.remote}) {
        r->out = std::regex_replace(r->out, std::regex("newest [0-9hms.]+ ago"), "newest {age} ago");
      }
      EXPECT_EQ(same(b, 2), c.out);
    }
  });

  // The used share is the cluster's (a near-empty 1 GiB memstore OSD).
  struct statfs st {};
  ASSERT_EQ(::statfs(mount_.c_str(), &st), 0);
  const double used = static_cast<double>(st.f_blocks - st.f_bfree) /
                      static_cast<double>(st.f_blocks - st.f_bfree + st.f_bavail) * 100;
  RunResult usage = test::runBinary({"-c", ceph_, "check-min-usage", "-u", "80"});
  EXPECT_TRUE(usage.exitedWith(2)) << test::describe(usage);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      usage.out, m,
      std::regex("CRIT: Storage at '" + ceph_ + R"(' is at (\d+\.\d\d)% used; less than 80\.000000%!\n)")))
      << usage.out;
  EXPECT_NEAR(std::stod(m[1]), used, 1.0);

  const std::string cephfs =
      "OK: 'ceph-fuse' is mounted on '" + mount_ + "' with mount type 'fuse.ceph-fuse'.\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } mounts[] = {
      {{"--ceph", "--ceph-type", "cephfs"}, 0, cephfs},
      {{"--ceph"}, 0, cephfs},
      {{"--ceph", "--ceph-type", "rbd"},
       1,
       "WARN: The specified mount path '" + mount_ +
           "' is mounted and is a Ceph mount type, but not of the right type ('fuse.ceph-fuse' and not "
           "'rbd').\n"},
  };
  for (const auto& c : mounts) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"check-mount", "-m", mount_, "-f",
                                     fs::relative(ceph_, mount_).string() + "/.chk"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = test::runBinary(args);
    EXPECT_TRUE(r.exitedWith(c.status)) << test::describe(r);
    EXPECT_EQ(r.out, c.out);
  }
}

// A cull report without what differs by storage: the run's clock, and each file's access,
// change and birth times (CephFS keeps no birth time).
nlohmann::json cullReport(const std::string& dir, const std::string& base) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 1u) << dir;
  if (names.size() != 1) return {};
  auto j = nlohmann::json::parse(replaceAll(test::readFile(dir + "/" + names[0]), base, "{base}"));
  j["matcher"].erase("now");
  for (auto& [path, entry] : j["pruned"].items()) {
    for (const char* t : {"accessed", "changed", "created"}) entry["times"].erase(t);
  }
  return j;
}

TEST_F(CephFs, CullInItsThreeModesAsOnLocalStorage) {
  inNamespace([&] {
    const auto before = treeOf(local_ + "/chroot");
    ASSERT_EQ(treeOf(ceph_ + "/chroot"), before);
    const std::vector<std::string> cull = {"-c", "{base}/chroot/", "cull", "-a", "720h", "-r"};
    const struct {
      std::string mode, reports;
      int status;
      std::string out;
    } modes[] = {
        {"--check", "{base}/reports-check/", 1,
         "WARN: There are 6 matching files under {base}/chroot/ older than 720h0m0s.\n"},
        {"--dry-run", "{base}/reports-dry/", 0, "OK: Completed successfully. All defined checks pass.\n"},
        {"", "{base}/reports/", 0, "OK: Completed successfully. All defined checks pass.\n"},
    };
    for (const auto& c : modes) {
      SCOPED_TRACE(c.mode);
      std::vector<std::string> args = cull;
      args.push_back(c.reports);
      if (!c.mode.empty()) args.push_back(c.mode);
      EXPECT_EQ(same(both(args), c.status), c.out);
      const std::string dir = replaceAll(c.reports, "{base}/", "");
      const nlohmann::json report = cullReport(local_ + "/" + dir, local_);
      EXPECT_EQ(report["summary"]["total_pruned"], 6);
      EXPECT_EQ(cullReport(ceph_ + "/" + dir, ceph_), report);
    }

    // The real run removed the old backups, and nothing else.
    auto expected = before;
    for (const Account& a : kAccounts) {
      expected.erase("backups/" + a.name + "/old.7z");
      expected.erase("backups/" + a.name + "/2024/old.bak");
    }
    EXPECT_EQ(treeOf(local_ + "/chroot"), expected);
    EXPECT_EQ(treeOf(ceph_ + "/chroot"), expected);
  });
}

TEST_F(CephFs, PermissionsInItsModesAsOnLocalStorage) {
  inNamespace([&] {
    const std::vector<std::string> perms = {"-c", "{base}/chroot", "permissions", "-r"};
    const std::string crit =
        "CRIT: 14 of 17 total paths are mismatched; see {base}/perms.report for details.\n";
    const struct {
      std::string mode;
      int status;
      std::string out;
    } modes[] = {
        {"--check", 2, crit},
        {"--dry-run", 0, "OK: Completed successfully. All defined checks pass.\n"},
        {"", 0, "OK: Completed successfully. All defined checks pass.\n"},
        {"--check", 0, "OK: 17 paths are OK.\n"},
    };
    for (const auto& c : modes) {
      SCOPED_TRACE(c.mode);
      std::vector<std::string> args = perms;
      args.push_back("{base}/perms.report");
      if (!c.mode.empty()) args.push_back(c.mode);
      EXPECT_EQ(same(both(args), c.status), c.out);
      const std::string report = test::readFile(local_ + "/perms.report");
      EXPECT_EQ(replaceAll(test::readFile(ceph_ + "/perms.report"), ceph_, local_), report);
    }

    // The fixing run brought every examined path to its owner and mode targets: directories
    // 0770, backups 0660, all the account's, and left the rest as it was.
    for (const std::string& base : {local_, ceph_}) {
      SCOPED_TRACE(base);
      const auto tree = treeOf(base + "/chroot/backups");
      for (const Account& a : kAccounts) {
        const std::string owner = fmt::format("{}:{}", a.uid, a.uid + 1);
        const std::string h = a.name + "/";
        EXPECT_EQ(tree.at(a.name), "d " + owner + " 770");
        EXPECT_EQ(tree.at(h + "2024"), "d " + owner + " 770");
        EXPECT_EQ(tree.at(h + "dir.bak"), "d " + owner + " 770");
        EXPECT_THAT(tree.at(h + "old.7z"), ::testing::StartsWith("f " + owner + " 660 "));
        EXPECT_THAT(tree.at(h + "2024/old.bak"), ::testing::StartsWith("f " + owner + " 660 "));
        if (a.fresh) {
          EXPECT_THAT(tree.at(h + "fresh.bak"), ::testing::StartsWith("f " + owner + " 660 "));
        }
        EXPECT_THAT(tree.at(h + "notes.txt"), ::testing::StartsWith("f 0:0 644 "));
        EXPECT_EQ(tree.at(h + "link.bak"), "l 0:0 777 6");
      }
    }
  });
}

// The age rules ask for immutable files and directories, which CephFS cannot keep: owner and
// mode are fixed all the same, the run ends OK, and it says once that the flags are not
// enforced there, in the log and in the metrics file. On local storage the flags are set.
TEST_F(CephFs, FlagTargetsAreNamedNotEnforcedOnce) {
  inNamespace([&] {
    newLog();
    const std::string metric = "crate_warden_flag_targets_unenforced_paths{command=\"permissions\"} ";
    for (const std::string& base : {local_, ceph_}) {
      SCOPED_TRACE(base);
      const bool ceph = base == ceph_;
      RunResult r = test::runBinary({"-c", base + "/chroot", "--metrics-file", base + "/perms.prom",
                                     "permissions", "-r", base + "/perms.report", "-a", "1h", "-i", "1h"},
                                    {"HOME=/root", "TZ=UTC", "PATH=/usr/bin:/bin"}, std::chrono::minutes(3));
      EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
      const std::string log = newLog();
      const std::string warning = "ops.Permissions: The filesystem of '" + base +
                                  "/chroot/backups/a_sqlbackup' keeps no inode flags: the immutable and "
                                  "append-only targets of 12 paths on it are not enforced.\n";
      EXPECT_EQ(log.find(warning) != std::string::npos, ceph) << log;
      EXPECT_EQ(log.find("keeps no inode flags") == log.rfind("keeps no inode flags"), true) << "once";
      EXPECT_THAT(test::readFile(base + "/perms.prom"), HasSubstr(metric + (ceph ? "12" : "0") + "\n"));
      const auto tree = treeOf(base + "/chroot/backups");
      EXPECT_EQ(tree.at("a_sqlbackup/2024"), "d 4101:4102 770");
      EXPECT_THAT(tree.at("a_sqlbackup/old.7z"), ::testing::StartsWith("f 4101:4102 660 "));
    }
  });
}

// On CephFS a directory's size is the bytes below it: the total counts each byte once, the
// files' and links' own, while on local storage the directories' own sizes are part of it.
TEST_F(CephFs, SummaryCountsEachByteOnce) {
  inNamespace([&] {
    // Wait until the cluster's directories carry the bytes below them (seconds after a write),
    // so that counting them would show: the root, backups/ and the homes each hold them all.
    const uint64_t below = byteSums(ceph_ + "/chroot").first;
    for (int i = 0; i < 300 && byteSums(ceph_ + "/chroot").second < 3 * below; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(byteSums(ceph_ + "/chroot").second, 3 * below)
        << "the directories' sizes never reached the bytes below them";
    const Both b = both({"-c", "{base}/chroot", "summary-report", "-q", "-p", "{base}/stats.txt"});
    same(b, 0);
    std::map<std::string, std::vector<std::string>> lines;
    for (const std::string& base : {local_, ceph_})
      lines[base] = test::lines(test::readFile(base + "/stats.txt"));
    const std::string dirTop = "┏" + test::repeat("━", 27) + "┓";
    const std::string files = "┃" + std::string(18, ' ') + "Files" + std::string(20, ' ') + "┃";
    for (const auto& [heading, skip] : {std::pair{dirTop, 3}, std::pair{files, 2}}) {
      EXPECT_EQ(test::lineAfter(lines[ceph_], heading, skip), test::lineAfter(lines[local_], heading, skip));
    }
    // 11 directories: the root, backups/, and three of each account; 11 regular files.
    EXPECT_TRUE(std::regex_match(test::lineAfter(lines[ceph_], dirTop, 3), std::regex("┃ Total ┃ +11 +┃")));
    EXPECT_TRUE(std::regex_match(test::lineAfter(lines[ceph_], files, 2), std::regex("┃ Total ┃ +11 +┃")));

    // The walk's total is the "Total Used (Block-Level)" table's.
    const auto [cephOther, cephDirs] = byteSums(ceph_ + "/chroot");
    const auto [localOther, localDirs] = byteSums(local_ + "/chroot");
    EXPECT_EQ(cephOther, localOther);
    auto bytes = [&](const std::string& base) {
      std::smatch m;
      const auto& ls = lines[base];
      auto at = std::find_if(ls.begin(), ls.end(), [](const std::string& l) {
        return l.find("(Block-Level)") != std::string::npos;
      });
      const std::string line = ls.end() - at > 4 ? at[4] : "";
      EXPECT_TRUE(std::regex_match(line, m, std::regex("┃ B    │ (\\d+) +┃"))) << line;
      return m.empty() ? uint64_t{0} : std::stoull(m[1]);
    };
    EXPECT_EQ(bytes(ceph_), cephOther);
    EXPECT_EQ(bytes(local_), localOther + localDirs);
  });
}

// A number of the report: the line skip lines after the first line that contains heading.
uint64_t reportNumber(const std::vector<std::string>& ls, const std::string& heading, int skip) {
  auto at = std::find_if(ls.begin(), ls.end(),
                         [&](const std::string& l) { return l.find(heading) != std::string::npos; });
  const std::string line = ls.end() - at > skip ? at[skip] : "";
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, std::regex("[┃│] +(\\d+) +┃"))) << heading << ": " << line;
  return m.empty() ? uint64_t{0} : std::stoull(m[1]);
}

// The recursive count name of the directory path, or -1.
int64_t rstat(const std::string& path, const char* name) {
  char value[64] = {};
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value - 1);
  return n < 0 ? -1 : std::stoll(std::string(value, static_cast<std::size_t>(n)));
}

// --rstats gives the walk's counts from three attributes of the root, once the cluster's
// recursive statistics have caught up with the writes: the same directories (the root
// included) and bytes; as files, every object that is not a directory (the links too).
TEST_F(CephFs, SummaryRstatsAgreeWithTheWalk) {
  inNamespace([&] {
    const std::string root = ceph_ + "/chroot";
    int64_t dirs = 1, others = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
      ++(e.is_symlink() || !e.is_directory() ? others : dirs);
    const auto bytes = static_cast<int64_t>(byteSums(root).first);
    auto settled = [&] {
      return rstat(root, "ceph.dir.rsubdirs") == dirs && rstat(root, "ceph.dir.rfiles") == others &&
             rstat(root, "ceph.dir.rbytes") == bytes;
    };
    for (int i = 0; i < 300 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(settled()) << "the recursive statistics never reached the tree's counts";

    std::map<std::string, std::vector<std::string>> reports;
    for (const std::string opt : {"", "--rstats"}) {
      std::vector<std::string> args = {"-c", root, "summary-report",
                                       "-q", "-p", ceph_ + "/stats" + opt + ".txt"};
      if (!opt.empty()) args.push_back(opt);
      const RunResult r = test::runBinary(args, {"HOME=/root", "TZ=UTC", "PATH=/usr/bin:/bin"});
      EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
      reports[opt] = test::lines(test::readFile(ceph_ + "/stats" + opt + ".txt"));
    }
    const std::string dirTop = "┏" + test::repeat("━", 27) + "┓";
    const std::string files = "┃" + std::string(18, ' ') + "Files" + std::string(20, ' ') + "┃";
    const auto& walk = reports[""];
    const auto& rstats = reports["--rstats"];
    EXPECT_EQ(reportNumber(rstats, dirTop, 3), reportNumber(walk, dirTop, 3));
    EXPECT_EQ(reportNumber(rstats, dirTop, 3), 11u);
    EXPECT_EQ(reportNumber(rstats, "(Block-Level)", 4), reportNumber(walk, "(Block-Level)", 4));
    EXPECT_EQ(reportNumber(rstats, "(Block-Level)", 4), static_cast<uint64_t>(bytes));
    // 11 regular files and 3 links.
    EXPECT_EQ(reportNumber(walk, files, 2), 11u);
    EXPECT_EQ(reportNumber(rstats, files, 2), 14u);
    EXPECT_EQ(rstats.size(), walk.size());
  });
}

// summary-report --per-account on CephFS: the table's rows from one walk and, with --rstats,
// from each home's recursive statistics; every object lies in an account's home and a
// directory adds no bytes there, so the totals are the report's.
TEST_F(CephFs, SummaryPerAccountRowsFromTheWalkAndFromRstats) {
  inNamespace([&] {
    const std::string root = ceph_ + "/chroot";
    const auto bytes = static_cast<int64_t>(byteSums(root).first);
    for (int i = 0; i < 300 && rstat(root, "ceph.dir.rbytes") != bytes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(rstat(root, "ceph.dir.rbytes"), bytes)
        << "the recursive statistics never reached the tree's bytes";
    // Per account, per mode: "files bytes", and the totals row.
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::map<std::string, std::vector<std::string>> reports;
    for (const std::string opt : {"", "--rstats"}) {
      std::vector<std::string> args = {
          "-c", root, "summary-report", "-q", "-p", ceph_ + "/stats.txt", "--per-account"};
      if (!opt.empty()) args.push_back(opt);
      const RunResult r = test::runBinary(args, {"HOME=/root", "TZ=UTC", "PATH=/usr/bin:/bin"});
      ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
      const std::string text = test::readFile(ceph_ + "/stats.txt");
      reports[opt] = test::lines(text);
      EXPECT_THAT(text, HasSubstr(opt.empty() ? "│ Newest file " : "│ Newest change (rctime) "));
      std::smatch m;
      for (auto it = text.cbegin();
           std::regex_search(it, text.cend(), m,
                             std::regex("┃ ([a-z_]+|Total \\(\\d+ accounts\\)) +│ +(\\d+) │ +(\\d+) │"));
           it = m.suffix().first)
        rows[opt][m[1]] = fmt::format("{} {}", m[2].str(), m[3].str());
    }
    const std::string files = "┃" + std::string(18, ' ') + "Files" + std::string(20, ' ') + "┃";
    for (const Account& a : kAccounts) {
      // Regular files (and with --rstats the link too) and the bytes of the objects in the home.
      const std::string h = root + "/backups/" + a.name;
      // (A directory's size there is the bytes below it: the summary does not add it.)
      const uint64_t own = byteSums(h).first;
      EXPECT_EQ(rows[""][a.name], fmt::format("{} {}", a.fresh ? 4 : 3, own)) << a.name;
      EXPECT_EQ(rows["--rstats"][a.name], fmt::format("{} {}", a.fresh ? 5 : 4, own)) << a.name;
    }
    EXPECT_EQ(rows[""]["Total (3 accounts)"],
              fmt::format("{} {}", reportNumber(reports[""], files, 2), bytes));
    EXPECT_EQ(rows["--rstats"]["Total (3 accounts)"],
              fmt::format("{} {}", reportNumber(reports["--rstats"], files, 2), bytes));
    EXPECT_EQ(reportNumber(reports[""], "(Block-Level)", 4), static_cast<uint64_t>(bytes));
  });
}

// check-file-age does not list a directory whose ceph.dir.rctime says nothing below it changed
// within the age, and still answers as the full walk on local storage does: the recent files'
// count, and (walking the stale accounts again, whole) each stale account's newest backup.
// Only a_sqlbackup gets a new backup, seconds after the tree was built; the age lies between.
TEST_F(CephFs, CheckFileAgeLeavesUnchangedDirectoriesUnlisted) {
  inNamespace([&] {
    const std::string root = ceph_ + "/chroot";
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const time_t added = ::time(nullptr);
    for (const std::string* base : {&local_, &ceph_}) {
      const std::string dir = *base + "/chroot/backups/a_sqlbackup/new";
      test::makeDirs(dir);
      file(dir + "/added.bak", 100, added);
    }
    for (int i = 0; i < 300 && rstat(root, "ceph.dir.rctime") < added; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(rstat(root, "ceph.dir.rctime"), added) << "the root's rctime never showed the new backup";
    newLog();

    auto unlistedLines = [&](const std::string& log) {
      std::size_t n = 0;
      for (const auto& line : test::lines(log)) n += line.find("check.FileAge: Left ") != std::string::npos;
      return n;
    };
    // The age (taken afresh for each case) puts the new backup inside it and the tree's other
    // changes, 8 s older, out of it.
    const struct {
      std::vector<std::string> extra;
      int status;
      std::string out;        // "{age}" for the age
      std::size_t skipLines;  // of the two runs' log: the run on the cluster's
    } cases[] = {
        {{}, 0, "OK: 1 files under '{base}/chroot' are newer than '{age}'.\n", 1},
        {{"--walk-all"}, 0, "OK: 1 files under '{base}/chroot' are newer than '{age}'.\n", 0},
        {{"--per-account"},
         2,
         "CRIT: 2 of 3 accounts have no files newer than '{age}': b_sqlbackup (newest {newest} ago), "
         "c_sqlbackup (newest {newest} ago)\n",
         3},
        // The guard's rules apply to what is listed; the same directories are left unlisted.
        {{"--min-size", "1", "--max-future", "1h"},
         0,
         "OK: 1 files under '{base}/chroot' are newer than '{age}'.\n",
         1},
        {{"--min-size", "101"},
         2,
         "CRIT: No files under '{base}/chroot' newer than '{age}'! 1 file smaller than 101B was not "
         "counted.\n",
         1},
        {{"--per-account", "--min-size", "101"},
         2,
         "CRIT: 3 of 3 accounts have no files newer than '{age}': a_sqlbackup (only files smaller than "
         "101B), "
         "b_sqlbackup (newest {newest} ago), c_sqlbackup (newest {newest} ago); 1 file smaller than 101B was "
         "not "
         "counted.\n",
         3},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.extra));
      const std::string age = fmt::format("{}s", ::time(nullptr) - added + 4);
      std::vector<std::string> args = {"-d", "-c", "{base}/chroot/", "check-file-age", "-a", age};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      Both b = both(args);
      for (RunResult* r : {&b.local, &b.remote})
        r->out = std::regex_replace(r->out, std::regex("newest [0-9hms.]+ ago"), "newest {newest} ago");
      EXPECT_EQ(same(b, c.status), replaceAll(c.out, "{age}", age));
      const std::string log = newLog();
      EXPECT_EQ(unlistedLines(log), c.skipLines) << log;
      if (c.extra.empty()) {
        EXPECT_THAT(log,
                    HasSubstr(fmt::format("check.FileAge: Left 4 directories under '{}' unlisted: nothing "
                                          "below them changed within '{}'.",
                                          root, age)));
      }
    }
  });
}

}  // namespace
}  // namespace crate_warden
