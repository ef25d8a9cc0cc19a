// SPDX-License-Identifier: MIT
// Every subcommand on S3 buckets mounted through FUSE: Ceph's gateway beside the test cluster,
// one bucket mounted with s3fs and one with rclone (tests/support/ceph/s3, run by ctest's
// fixture). Each run is made on the same small tree twice, on a local tmpfs and on the mount,
// and both answers must be the same once the two places' paths read alike. Where S3 differs on
// purpose (rclone keeps no owner or mode; statfs answers placeholders; the mount type) the test
// says what it expects there. The tree is small: s3fs writes a file in about 0.1 s.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/beside_local.hpp"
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

using Account = test::BackupAccount;
// b_sqlbackup has no fresh backup.
const std::vector<Account> kAccounts = {{"a_sqlbackup", 4201, true}, {"b_sqlbackup", 4202, false}};

// The mounts of the fixture's gateway, or "" with *why set.
struct Mounts {
  std::string s3fs, rclone;
};
Mounts s3Mounts(std::string* why) {
  const char* dir = std::getenv("CW_S3_DIR");
  if (dir == nullptr || *dir == '\0') {
    *why = "no test S3: CW_S3_DIR is unset (run the test through ctest, whose fixture starts it)";
    return {};
  }
  std::ifstream in(std::string(dir) + "/status");
  std::string state;
  Mounts m;
  if (!(in >> state)) {
    *why = std::string("no test S3: ") + dir + "/status cannot be read";
    return {};
  }
  if (state == "mounted" && in >> m.s3fs >> m.rclone) return m;
  std::string rest;
  std::getline(in >> std::ws, rest);
  *why = "no test S3: " + state + (rest.empty() ? "" : " " + rest);
  return {};
}

void setTimes(const std::string& path, time_t when) {
  const struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Root's files of mode 0644 and directories of 0755: what rclone shows whatever was set, so
// every storage starts alike.
void file(const std::string& path, std::size_t size, time_t mtime) {
  test::writeFile(path, std::string(size, 'x'), 0644);
  setTimes(path, mtime);
}

// Per account, below <base>/chroot/backups/<name>: two old backups, a fresh one (except
// b_sqlbackup) and an old file that is no backup.
void buildTree(const std::string& base) {
  for (std::size_t i = 0; i < kAccounts.size(); ++i) {
    const Account& a = kAccounts[i];
    const std::string h = base + "/chroot/backups/" + a.name;
    test::makeDirs(h + "/2024");
    file(h + "/old.7z", 3000 + i, kOld);
    file(h + "/2024/old.bak", 1000 + i, kOld);
    file(h + "/notes.txt", 10, kOld);
    if (a.fresh) file(h + "/fresh.bak", 500 + i, ::time(nullptr) - 60);
  }
}

// Every object below root, as "relative path" -> "type uid:gid mode" (and the size of a file).
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct ::stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    const bool dir = S_ISDIR(st.st_mode);
    out[e.path().lexically_relative(root)] =
        fmt::format("{} {}:{} {:o}{}", dir ? 'd' : 'f', st.st_uid, st.st_gid, st.st_mode & 07777,
                    dir ? "" : " " + std::to_string(st.st_size));
  }
  return out;
}

class S3 : public ::testing::TestWithParam<std::string>, protected test::BesideLocal {
 protected:
  S3() : BesideLocal("cw_s3") {}

  void SetUp() override {
    std::string why;
    const Mounts m = s3Mounts(&why);
    if (m.s3fs.empty()) GTEST_SKIP() << why;
    mount_ = GetParam() == "s3fs" ? m.s3fs : m.rclone;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    s3_ = fmt::format("{}/{}.{}", mount_, replaceAll(info->name(), "/", "_"), ::getpid());
    test::removeTree(s3_);
    test::makeDirs(s3_);
    test::makeDirs(local_);
  }
  void TearDown() override {
    if (!s3_.empty()) {
      EXPECT_TRUE(test::removeTree(s3_)) << s3_;
    }
  }
  bool rclone() const { return GetParam() == "rclone"; }

  // Runs fn in a private mount namespace with the accounts, a tmpfs at local_ and the log
  // directory bound over /var/log; both trees are built first.
  void inNamespace(const std::function<void()>& fn) {
    test::NsOptions ns = namespaceWith(kAccounts, "16m");
    test::runInNamespace(ns, [&] {
      buildTree(local_);
      buildTree(s3_);
      fn();
    });
  }

  std::string mount_;
  std::string& s3_ = remote_;
};

INSTANTIATE_TEST_SUITE_P(Mounts, S3, ::testing::Values("s3fs", "rclone"),
                         [](const auto& p) { return p.param; });

TEST_P(S3, ChecksAnswerAsOnLocalStorage) {
  inNamespace([&] {
    EXPECT_EQ(same(both({"-c", "{base}/chroot/", "check-file-age", "-a", "24h"}), 0),
              "OK: 1 files under '{base}/chroot' are newer than '24h0m0s'.\n");
    Both b = both({"-c", "{base}/chroot/", "check-file-age", "-a", "24h", "--per-account"});
    for (RunResult* r : {&b.local, &b.remote})
      r->out = std::regex_replace(r->out, std::regex("newest [0-9hms.]+ ago"), "newest {age} ago");
    EXPECT_EQ(same(b, 2),
              "CRIT: 1 of 2 accounts have no files newer than '24h0m0s': b_sqlbackup (newest {age} ago)\n");
  });

  const std::string type = rclone() ? "fuse.rclone" : "fuse.s3fs";
  const std::string source = rclone() ? "s3:cw-rclone" : "s3fs";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } mounts[] = {
      {{"--ceph", "--ceph-type", "s3"},
       0,
       "OK: '" + source + "' is mounted on '" + mount_ + "' with mount type '" + type + "'.\n"},
      {{"--ceph", "--ceph-type", "cephfs"},
       1,
       "WARN: The specified mount path '" + mount_ +
           "' is mounted and is a Ceph mount type, but not of the right type ('" + type +
           "' and not 'cephfs').\n"},
  };
  for (const auto& c : mounts) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"check-mount", "-m", mount_, "-f",
                                     fs::relative(s3_, mount_).string() + "/.chk"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_TRUE(r.exitedWith(c.status)) << test::describe(r);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_P(S3, CullInItsThreeModesAsOnLocalStorage) {
  inNamespace([&] {
    const std::vector<std::string> cull = {"-c", "{base}/chroot/", "cull", "-a", "720h"};
    const struct {
      std::string mode, reports;
      int status;
      std::string out;
    } modes[] = {
        {"--check", "{base}/reports-check/", 1,
         "WARN: There are 4 matching files under {base}/chroot/ older than 720h0m0s.\n"},
        {"--dry-run", "{base}/reports-dry/", 0, "OK: Completed successfully. All defined checks pass.\n"},
        {"", "{base}/reports/", 0, "OK: Completed successfully. All defined checks pass.\n"},
        {"--check", "", 0, "OK: There are no matching files under {base}/chroot/ older than 720h0m0s.\n"},
    };
    for (const auto& c : modes) {
      SCOPED_TRACE(c.mode);
      std::vector<std::string> args = cull;
      if (!c.reports.empty()) args.insert(args.end(), {"-r", c.reports});
      if (!c.mode.empty()) args.push_back(c.mode);
      EXPECT_EQ(same(both(args), c.status), c.out);
      if (c.reports.empty()) continue;
      // The report lists the same files with the same sizes (its times differ by storage).
      const std::string dir = replaceAll(c.reports, "{base}/", "");
      std::map<std::string, std::string> pruned[2];
      for (int i = 0; i < 2; ++i) {
        const std::string base = i == 0 ? local_ : s3_;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(base + "/" + dir)) files.push_back(e.path());
        ASSERT_EQ(files.size(), 1u) << base << "/" << dir;
        const std::string text = replaceAll(test::readFile(files[0]), base, "{base}");
        for (const char* name : {"old.7z", "2024/old.bak"})
          for (const Account& a : kAccounts) {
            const std::string path = "{base}/chroot/backups/" + a.name + "/" + std::string(name);
            pruned[i][path] = text.find("\"" + path + "\"") != std::string::npos ? "listed" : "missing";
          }
      }
      EXPECT_EQ(pruned[1], pruned[0]);
      EXPECT_EQ(std::count_if(pruned[0].begin(), pruned[0].end(),
                              [](const auto& p) { return p.second == "listed"; }),
                4);
    }
    EXPECT_EQ(treeOf(s3_ + "/chroot"), treeOf(local_ + "/chroot"));
  });
}

// s3fs keeps owners and modes (in each object's metadata): a fixing run brings every path to
// its targets and the check after it is OK, as on local storage. rclone fixes them at mount
// time: chown and chmod succeed and change nothing, and the fixing run says so.
TEST_P(S3, PermissionsInItsModes) {
  inNamespace([&] {
    const std::vector<std::string> perms = {
        "-c", "{base}/chroot",      "--metrics-file", "{base}/perms.prom", "permissions",
        "-r", "{base}/perms.report"};
    const std::string crit =
        "CRIT: 9 of 9 total paths are mismatched; see {base}/perms.report for details.\n";
    EXPECT_EQ(same(both({perms[0], perms[1], perms[4], perms[5], perms[6], "--check"}), 2), crit);
    EXPECT_EQ(same(both({perms[0], perms[1], perms[4], perms[5], perms[6], "--dry-run"}), 0),
              "OK: Completed successfully. All defined checks pass.\n");
    EXPECT_EQ(replaceAll(test::readFile(s3_ + "/perms.report"), s3_, "{base}"),
              replaceAll(test::readFile(local_ + "/perms.report"), local_, "{base}"));
    newLog();
    Both fix = both(perms);
    EXPECT_TRUE(fix.local.exitedWith(0)) << test::describe(fix.local);
    const std::string log = newLog();
    const std::string metric = "crate_warden_owner_mode_targets_unenforced_paths{command=\"permissions\"} ";
    if (!rclone()) {
      same(fix, 0);
      EXPECT_EQ(same(both({perms[0], perms[1], perms[4], perms[5], perms[6], "--check"}), 0),
                "OK: 9 paths are OK.\n");
      EXPECT_EQ(treeOf(s3_ + "/chroot"), treeOf(local_ + "/chroot"));
      EXPECT_THAT(test::readFile(s3_ + "/perms.prom"), HasSubstr(metric + "0\n"));
      return;
    }
    EXPECT_TRUE(fix.remote.exitedWith(1)) << test::describe(fix.remote);
    EXPECT_EQ(fix.remote.out,
              "WARN: The filesystem of '{base}/chroot/backups/a_sqlbackup' does not keep owners or modes: 9 "
              "paths stay mismatched.\n");
    EXPECT_THAT(log,
                HasSubstr("ops.Permissions: The filesystem of '" + s3_ +
                          "/chroot/backups/a_sqlbackup' does not keep owners or modes: chown or chmod of 9 "
                          "paths on it succeeded and changed nothing.\n"));
    EXPECT_THAT(test::readFile(s3_ + "/perms.prom"), HasSubstr(metric + "9\n"));
    // The check after it stays CRIT there: nothing is at its targets.
    const Both check = both({perms[0], perms[1], perms[4], perms[5], perms[6], "--check"});
    EXPECT_TRUE(check.remote.exitedWith(2)) << test::describe(check.remote);
    EXPECT_EQ(check.remote.out, crit);
  });
}

// statfs on S3 answers placeholders (s3fs 16 EiB free, rclone 1 PiB, nothing used): the report
// says they are not known and the metrics file has no figure of them; the walk's counts are
// the local tree's.
TEST_P(S3, SummaryShowsNoFigureTheStorageDidNotGive) {
  inNamespace([&] {
    const Both b = both({"-c", "{base}/chroot", "--metrics-file", "{base}/sum.prom", "summary-report", "-q",
                         "-p", "{base}/stats.txt"});
    same(b, 0);
    const auto local = test::lines(test::readFile(local_ + "/stats.txt"));
    const auto s3 = test::lines(test::readFile(s3_ + "/stats.txt"));
    const std::string dirTop = "┏" + test::repeat("━", 27) + "┓";
    const std::string files = "┃" + std::string(18, ' ') + "Files" + std::string(20, ' ') + "┃";
    for (const auto& [heading, skip] : {std::pair{dirTop, 3}, std::pair{files, 2}}) {
      EXPECT_EQ(test::lineAfter(s3, heading, skip), test::lineAfter(local, heading, skip));
    }
    const std::string all = test::readFile(s3_ + "/stats.txt");
    EXPECT_THAT(all, HasSubstr("┃  Current Capacity and Usage (not known)   ┃\n"));
    // Capacity, free space, the used size and the average: each says it in its bytes row.
    EXPECT_EQ(std::count(s3.begin(), s3.end(), "┃ B    │ not reported by the storage        ┃"), 4);
    for (const char* placeholder : {"18446744073692774400", "1125899906842624", "16777215.99"})
      EXPECT_THAT(all, ::testing::Not(HasSubstr(placeholder)));
    EXPECT_THAT(test::readFile(s3_ + "/sum.prom"), ::testing::Not(HasSubstr("storage_capacity_bytes")));
    EXPECT_THAT(test::readFile(local_ + "/sum.prom"), HasSubstr("storage_capacity_bytes"));
  });
}

// With the gateway held stopped, the caller still gets its line by the deadline, naming the
// tree whose first access stalled; the run the storage held ends once the gateway answers.
TEST_P(S3, AStoppedGatewayHoldsNoCaller) {
  inNamespace([&] {
    const char* dir = std::getenv("CW_S3_DIR");
    ASSERT_NE(dir, nullptr);
    const std::string script = std::string(CW_SOURCE_DIR) + "/tests/support/ceph/s3";
    // A directory that neither the kernel nor the FUSE daemon has seen: its listing must ask.
    const std::string cold = s3_ + "/cold";
    test::makeDirs(cold + "/chroot/backups/a_sqlbackup");
    test::writeFile(cold + "/chroot/backups/a_sqlbackup/x.bak", "x", 0644);
    std::this_thread::sleep_for(std::chrono::seconds(rclone() ? 6 : 1));  // past rclone's directory cache
    // Resumed on every way out of the test: the removal of the tree needs the gateway.
    struct Paused {
      std::string script, dir;
      bool paused = test::runProgram({script, "pause", dir}).exitedWith(0);
      ~Paused() { resume(); }
      bool resume() {
        if (!paused) return true;
        paused = false;
        return test::runProgram({script, "resume", dir}).exitedWith(0);
      }
    } gateway{script, dir};
    ASSERT_TRUE(gateway.paused);
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = run({"--timeout", "3s", "-c", cold + "/chroot/", "check-file-age", "-a", "24h"});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(gateway.resume());
    EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
    // Whether the root's metadata is still cached decides which access stalls: the tree's first
    // or its listing. Either way the line names the tree.
    EXPECT_THAT(r.out, ::testing::AnyOf(
                           "UNKNOWN: Timed out after 3s while reaching the tree '" + cold + "/chroot/'.\n",
                           "UNKNOWN: Timed out after 3s while searching '" + cold + "/chroot/'.\n"));
    EXPECT_LT(took, std::chrono::seconds(10));
  });
}

}  // namespace
}  // namespace crate_warden
