// SPDX-License-Identifier: MIT
// check-file-age --min-size and --max-future from the outside: a file too small or dated too
// far ahead to be a real backup is not counted, and the line says what was set aside; without
// the options the lines are today's.
#include <filesystem>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr time_t kDay = 86400;
constexpr time_t k2030 = 1893456000;  // 2030-01-01

void file(const std::string& path, std::size_t size, time_t mtime) {
  test::makeDirs(fs::path(path).parent_path());
  test::writeFile(path, std::string(size, 'x'));
  const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Accounts with homes below the chroot tree, and the namespace that runs the binary with them.
class Accounts {
 public:
  void add(const std::string& name) {
    const int uid = 6000 + static_cast<int>(n_++);
    passwd_ += fmt::format("{}:x:{}:{}::/home/{}:/bin/sh\n", name, uid, uid, name);
    group_ += fmt::format("{}:x:{}:\n", name, uid);
    shadow_ += fmt::format("{}:*:19000:0:99999:7:::\n", name);
    test::makeDirs(chroot + "/home/" + name);
  }
  test::RunResult run(const std::vector<std::string>& args) const {
    test::NsOptions o;
    o.passwd = passwd_;
    o.group = group_;
    o.shadow = shadow_;
    o.binds.push_back({logDir_.path(), "/var/log"});
    o.run.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    return test::runBinaryInNamespace(o, args);
  }

  TempDir dir{"cw_e2e_guard"};
  std::string chroot = dir / "chroot";

 private:
  TempDir logDir_{"cw_e2e_guard_log"};
  std::size_t n_ = 0;
  std::string passwd_ = "root:x:0:0:root:/root:/bin/sh\n";
  std::string group_ = "root:x:0:\n";
  std::string shadow_ = "root:*:19000:0:99999:7:::\n";
};

// alice's only upload of the day is empty, or dated 2030, or both kinds are there; bob's
// uploads stopped 40 days ago.
TEST(FreshnessGuard, SetAsideFilesAreNotCountedAndTheLineSaysSo) {
  struct Case {
    std::vector<std::pair<std::string, std::size_t>> alice;  // name and size; "future" in the name: 2030
    std::vector<std::string> options;
    int exit;
    std::string line;  // ROOT for the root
  };
  const std::vector<Case> cases = {
      // Without the options: today's lines.
      {{{"today.bak", 0}}, {}, 0, "OK: 1 files under 'ROOT' are newer than '24h0m0s'."},
      {{{"future.7z", 5}}, {}, 0, "OK: 1 files under 'ROOT' are newer than '24h0m0s'."},
      {{{"today.bak", 0}}, {"--min-size", "0"}, 0, "OK: 1 files under 'ROOT' are newer than '24h0m0s'."},
      // Set aside: CRIT, and the sentence.
      {{{"today.bak", 0}},
       {"--min-size", "1"},
       2,
       "CRIT: No files under 'ROOT' newer than '24h0m0s'! 1 file smaller than 1B was not counted."},
      {{{"future.7z", 5}},
       {"--max-future", "1h"},
       2,
       "CRIT: No files under 'ROOT' newer than '24h0m0s'! 1 file dated more than 1h0m0s in the future was "
       "not "
       "counted."},
      {{{"today.bak", 0}, {"future.7z", 5}, {"good.bak", 5}},
       {"--min-size", "1", "--max-future", "1h"},
       0,
       "OK: 1 files under 'ROOT' are newer than '24h0m0s'. 1 file smaller than 1B and 1 file dated more than "
       "1h0m0s in the future were not counted."},
      {{{"a.bak", 0}, {"b.bak", 100}, {"future.7z", 0}},
       {"--min-size", "1K", "--max-future", "1h"},
       2,
       "CRIT: No files under 'ROOT' newer than '24h0m0s'! 3 files smaller than 1KiB were not counted."},
      // A rule that sets nothing aside changes nothing of the line.
      {{{"good.bak", 5}},
       {"--min-size", "1", "--max-future", "1h"},
       0,
       "OK: 1 files under 'ROOT' are newer than '24h0m0s'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options) + " " + c.line);
    Accounts s;
    const time_t now = ::time(nullptr);
    for (const auto& [name, size] : c.alice)
      file(s.chroot + "/home/alice_sqlbackup/" + name, size, name.starts_with("future") ? k2030 : now - 3600);
    for (int d : {40, 41, 42})
      file(fmt::format("{}/home/bob_sqlbackup/b{}.bak", s.chroot, d), 1000, now - d * kDay);
    std::vector<std::string> args = {"-c", s.chroot, "check-file-age", "-a", "24h"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = s.run(args);
    EXPECT_TRUE(r.exitedWith(c.exit)) << test::describe(r);
    EXPECT_EQ(r.out, std::regex_replace(c.line, std::regex("ROOT"), s.chroot) + "\n");
  }
}

// The figures: set_aside_files with either option (and only then), in the performance data and
// in the metrics file; the newest age is that of the newest real backup.
TEST(FreshnessGuard, PerfdataAndMetricsFileCountTheSetAsideFiles) {
  Accounts s;
  const time_t now = ::time(nullptr);
  file(s.chroot + "/home/alice_sqlbackup/today.bak", 0, now - 3600);
  file(s.chroot + "/home/alice_sqlbackup/future.7z", 5, k2030);
  file(s.chroot + "/home/bob_sqlbackup/b40.bak", 1000, now - 40 * kDay);
  const std::string metrics = s.dir / "m.prom";
  auto plain = s.run({"-c", s.chroot, "--perfdata", "check-file-age", "-a", "24h"});
  EXPECT_TRUE(std::regex_match(
      plain.out,
      std::regex(
          R"(OK: 2 files under '[^']*' are newer than '24h0m0s'\. \| 'recent_files'=2;;1:;0; 'newest_age'=0s;;86399;0;\n)")))
      << plain.out;
  auto guarded = s.run({"-c", s.chroot, "--perfdata", "--metrics-file", metrics, "check-file-age", "-a",
                        "24h", "--min-size", "1", "--max-future", "1h"});
  EXPECT_TRUE(guarded.exitedWith(2)) << test::describe(guarded);
  EXPECT_TRUE(std::regex_match(
      guarded.out,
      std::regex(
          R"(CRIT: No files under '[^']*' newer than '24h0m0s'! 1 file smaller than 1B and 1 file dated more than 1h0m0s in the future were not counted\. \| 'recent_files'=0;;1:;0; 'newest_age'=345600[01]s;;86399;0; 'set_aside_files'=2;;;0;\n)")))
      << guarded.out;
  const std::string prom = test::readFile(metrics);
  EXPECT_NE(prom.find("crate_warden_set_aside_files{command=\"check-file-age\"} 2\n"), std::string::npos)
      << prom;
}

// Per account: an account whose only recent files were set aside is stale and says why.
TEST(FreshnessGuard, PerAccountEntriesSayWhyAnAccountIsStale) {
  Accounts s;
  for (const char* name : {"alice_sqlbackup", "bob_sqlbackup", "carol_sqlbackup", "dave_sqlbackup"})
    s.add(name);
  const time_t now = ::time(nullptr);
  file(s.chroot + "/home/alice_sqlbackup/today.bak", 0, now - 3600);
  file(s.chroot + "/home/bob_sqlbackup/future.7z", 5, k2030);
  file(s.chroot + "/home/carol_sqlbackup/good.bak", 5, now - 3600);
  file(s.chroot + "/home/dave_sqlbackup/tiny.bak", 0, now - 3600);
  file(s.chroot + "/home/dave_sqlbackup/future.bak", 5, k2030);

  auto today = s.run({"-c", s.chroot, "check-file-age", "-a", "24h", "--per-account"});
  EXPECT_EQ(today.out, "OK: All 4 accounts have files newer than '24h0m0s'.\n");
  auto r = s.run({"-c", s.chroot, "check-file-age", "-a", "24h", "--per-account", "--min-size", "1",
                  "--max-future", "1h"});
  EXPECT_TRUE(r.exitedWith(2)) << test::describe(r);
  EXPECT_EQ(
      r.out,
      "CRIT: 3 of 4 accounts have no files newer than '24h0m0s': alice_sqlbackup (only files smaller than "
      "1B), bob_sqlbackup (only files dated more than 1h0m0s in the future), dave_sqlbackup (only files "
      "smaller than 1B or dated more than 1h0m0s in the future); 2 files smaller than 1B and 2 files dated "
      "more than 1h0m0s in the future were not counted.\n");
  auto ok = s.run({"-c", s.chroot, "check-file-age", "-a", "24h", "--per-account", "--usr-ptrn", "^carol_",
                   "--min-size", "1"});
  EXPECT_EQ(ok.out, "OK: All 1 accounts have files newer than '24h0m0s'.\n");
}

// The per-account figures of the freshness check: one sample per account, none for the newest
// time of an account without a backup; 5,000 accounts make one valid file.
TEST(FreshnessGuard, PerAccountFiguresOfFiveThousandAccounts) {
  Accounts s;
  const time_t now = ::time(nullptr);
  for (int i = 0; i < 5000; ++i) s.add(fmt::format("u{:04}_sqlbackup", i));
  file(s.chroot + "/home/u0000_sqlbackup/db.bak", 5, now - 3600);
  file(s.chroot + "/home/u0001_sqlbackup/db.bak", 5, now - 40 * kDay);
  const std::string metrics = s.dir / "m.prom";
  auto r = s.run({"-c", s.chroot, "--metrics-file", metrics, "check-file-age", "-a", "24h", "--per-account"});
  EXPECT_TRUE(r.exitedWith(2)) << test::describe(r);
  const std::string prom = test::readFile(metrics);
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = prom.find(what); at != std::string::npos; at = prom.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\ncrate_warden_account_recent_files{"), 5000u);
  EXPECT_EQ(count("\ncrate_warden_account_newest_backup_timestamp_seconds{"), 2u);
  EXPECT_NE(prom.find("crate_warden_account_recent_files{command=\"check-file-age\",account=\"u0000_sqlbackup\"} 1\n"),
            std::string::npos);
  EXPECT_NE(prom.find(fmt::format("crate_warden_account_newest_backup_timestamp_seconds{{command=\"check-file-age\","
                                  "account=\"u0001_sqlbackup\"}} {}\n",
                                  now - 40 * kDay)),
            std::string::npos);
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool (Debian package prometheus) is missing";
  auto lint = test::runProgram({"/bin/sh", "-c", "promtool check metrics < \"$0\"", metrics});
  EXPECT_TRUE(lint.exitedWith(0)) << test::describe(lint);
}

}  // namespace
}  // namespace crate_warden
