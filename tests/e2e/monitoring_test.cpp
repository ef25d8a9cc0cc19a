// SPDX-License-Identifier: MIT
// What monitoring reads besides the plain result line, from the built binary on real trees in
// a private namespace with fixture accounts: the performance data of --perfdata, the
// per-account freshness check, and the metrics file of --metrics-file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/support/report_text.hpp"

namespace crate_warden {
namespace {

using test::RunResult;
using test::TempDir;

void setAge(const std::string& path, time_t seconds) {
  const time_t when = time(nullptr) - seconds;
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string regexQuoted(std::string_view s) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char ch : s) {
    if (special.find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  return out;
}

// A scene of accounts and trees: the chroot root t/chroot, each account's home below t/home,
// reached as t/chroot/<t>/home/<name> (where its backups lie) and t/home/<name>.
class Scene {
 public:
  Scene() {
    test::makeDirs(chroot_);
    test::makeDirs(logDir_.path());
  }
  // An account; locked accounts have "!" as password. With a backup aged `age` seconds in its
  // chroot home unless age is negative.
  void account(const std::string& name, time_t age, bool locked = false) {
    const int uid = 5000 + static_cast<int>(accounts_++);
    const std::string home = dir_ / ("home/" + name);
    passwd_ += fmt::format("{}:x:{}:{}::{}:/bin/sh\n", name, uid, uid, home);
    group_ += fmt::format("{}:x:{}:\n", name, uid);
    shadow_ += fmt::format("{}:{}:19000:0:99999:7:::\n", name, locked ? "!" : "*");
    test::makeDirs(home);
    if (age < 0) return;
    const std::string file = chroot_ + home + "/db.bak";
    test::makeDirs(chroot_ + home);
    test::writeFile(file, "backup");
    setAge(file, age);
  }
  test::NsOptions ns() const {
    test::NsOptions o;
    o.passwd = passwd_;
    o.group = group_;
    o.shadow = shadow_;
    o.binds.push_back({logDir_.path(), "/var/log"});
    o.run.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    return o;
  }
  RunResult run(const std::vector<std::string>& args) const { return test::runBinaryInNamespace(ns(), args); }
  std::string log() const {
    std::string f = logDir_ / "cratewarden/cratewarden.log";
    return std::filesystem::exists(f) ? test::readFile(f) : "";
  }

  TempDir dir_{"cw_e2e_mon"};
  TempDir logDir_{"cw_e2e_mon_log"};
  std::string chroot_ = dir_ / "chroot";

 private:
  std::size_t accounts_ = 0;
  std::string passwd_ = "root:x:0:0:root:/root:/bin/sh\nbob:x:999:999::/nonexistent:/bin/sh\n";
  std::string group_ = "root:x:0:\nbob:x:999:\n";
  std::string shadow_ = "root:*:19000:0:99999:7:::\nbob:*:19000:0:99999:7:::\n";
};

// Every result with performance data, run without --perfdata and with it (as a flag and from
// the environment): with it, the line is the line without it plus " | " and the data.
TEST(Perfdata, EveryCheckResultWithAndWithoutTheFlag) {
  Scene s;
  s.account("cust_sqlbackup", 48 * 3600);
  const std::string t = s.dir_.path(), tree = s.dir_ / "tree", m = s.dir_ / "m";
  test::makeDirs(tree + "/a");
  test::makeDirs(m);
  test::writeFile(tree + "/a/new.bak", "12345");
  test::writeFile(tree + "/old.bak", "123");
  test::writeFile(tree + "/old.7z", "1234567");
  setAge(tree + "/a/new.bak", 3600);  // an hour: the age below leaves room for a slow run
  setAge(tree + "/old.bak", 48 * 3600);
  setAge(tree + "/old.7z", 49 * 3600);

  struct Row {
    std::vector<std::string> args;
    int exit;
    std::string perf;    // a regular expression for the data after " | "
    bool ticks = false;  // the message holds a clock reading: compared by its form only
  };
  const std::vector<Row> rows = {
      {{"-c", tree, "check-file-age", "-a", "24h"},
       0,
       R"('recent_files'=1;;1:;0; 'newest_age'=36\d\ds;;86399;0;)"},
      {{"-c", tree, "check-file-age", "-a", "24h", "-p", "\\.7z$"},
       2,
       R"('recent_files'=0;;1:;0; 'newest_age'=1764\d\ds;;86399;0;)"},
      {{"-c", tree, "check-file-age", "-a", "1h", "-p", "^none$"}, 2, R"('recent_files'=0;;1:;0;)"},
      // An age with a fraction of a second cannot be told on the whole seconds of newest_age.
      {{"-c", tree, "check-file-age", "-a", "1.5s"},
       2,
       R"('recent_files'=0;;1:;0; 'newest_age'=36\d\ds;;;0;)"},
      {{"-c", m, "check-min-usage", "-u", "10"},
       0,
       R"('used'=524288B;;;0;1048576 'used_percent'=50%;;10:;0;100)"},
      {{"-c", m, "check-min-usage", "-u", "80"},
       2,
       R"('used'=524288B;;;0;1048576 'used_percent'=50%;;80:;0;100)"},
      {{"check-mount", "-m", m, "-f", "chk"}, 0, R"('response_time'=[0-9.e-]+s;;;0;)"},
      {{"check-mount", "-m", tree}, 2, R"('response_time'=[0-9.e-]+s;;;0;)"},
      {{"check-uptime", "-t", "1000000h"}, 0, R"('uptime'=\d+s;;3600000000;0;)", true},
      {{"check-uptime", "-t", "1000000h", "-w", "999999h"},
       0,
       R"('uptime'=\d+s;3599996400;3600000000;0;)",
       true},
      {{"check-uptime", "-t", "1s"}, 2, R"('uptime'=\d+s;;1;0;)", true},
      {{"-c", tree, "cull", "-a", "24h", "-k"}, 1, R"('matching_files'=2;0;;0; 'matching_bytes'=10B;;;0;)"},
      {{"-c", tree, "cull", "-a", "1000h", "-k"}, 0, R"('matching_files'=0;0;;0; 'matching_bytes'=0B;;;0;)"},
      {{"-c", s.chroot_, "permissions", "-k", "-r", t + "/perms.report"},
       2,
       R"('mismatched_paths'=(\d+);;0;0;(\d+) 'paths'=\2;;;0;)"},
  };
  test::NsOptions ns = s.ns();
  ns.newPid = true;  // check-mount reads /proc/1/mountinfo
  ns.tmpfs.push_back({m, "1m"});
  test::runInNamespace(ns, [&] {
    test::writeFile(m + "/half", std::string(512 * 1024, 'x'));
    auto run = [](std::vector<std::string> args, std::vector<std::string> env = {}) {
      std::vector<std::string> argv{test::crateWardenBinary()};
      argv.insert(argv.end(), args.begin(), args.end());
      test::RunOptions o;
      o.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
      o.env.insert(o.env.end(), env.begin(), env.end());
      return test::runProgram(argv, o);
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(::testing::PrintToString(row.args));
      RunResult plain = run(row.args);
      std::vector<std::string> flagged{"--perfdata"};
      flagged.insert(flagged.end(), row.args.begin(), row.args.end());
      RunResult withFlag = run(flagged);
      RunResult withEnv = run(row.args, {"CRTWDN_PERFDATA=true"});
      ASSERT_TRUE(plain.exitedWith(row.exit)) << test::describe(plain);
      EXPECT_THAT(plain.out, ::testing::Not(::testing::HasSubstr(" | ")));
      const std::string line =
          row.ticks ? std::string("[A-Z]+: [^|\n]*") : regexQuoted(plain.out.substr(0, plain.out.size() - 1));
      for (const RunResult* r : {&withFlag, &withEnv}) {
        EXPECT_TRUE(r->exitedWith(row.exit)) << test::describe(*r);
        EXPECT_TRUE(std::regex_match(r->out, std::regex(line + " \\| " + row.perf + "\n")))
            << r->out << "\nwithout: " << plain.out;
      }
    }
    // check-filehandlers carries its five values with or without the flag.
    for (const auto& args : {std::vector<std::string>{"check-filehandlers"},
                             std::vector<std::string>{"--perfdata", "check-filehandlers"}}) {
      RunResult r = run(args);
      EXPECT_THAT(r.out,
                  ::testing::MatchesRegex(".* \\| 'Checked_Processes'=[0-9]+;;;; 'Files_Open_Soft'=.*"))
          << test::describe(r);
    }
  });
}

// Whether value alerts under range, by the plugin range rules as monitoring tools read them:
// "N" is 0..N, "N:" is N and up, "~:N" up to N, "N:M" between (inclusive); a value outside
// alerts, or inside when the range starts with "@". An empty range never alerts.
bool alerts(std::string range, double value) {
  if (range.empty()) return false;
  const bool inside = range[0] == '@';
  if (inside) range.erase(0, 1);
  double lo = 0, hi = std::numeric_limits<double>::infinity();
  const auto colon = range.find(':');
  if (colon == std::string::npos) {
    hi = std::stod(range);
  } else {
    const std::string a = range.substr(0, colon), b = range.substr(colon + 1);
    lo = a == "~" ? -std::numeric_limits<double>::infinity() : std::stod(a);
    if (!b.empty()) hi = std::stod(b);
  }
  const bool in = lo <= value && value <= hi;
  return inside ? in : !in;
}

// The status that the performance data of a result line tell: CRIT when a value alerts under
// its critical range, else WARN when one does under its warning range, else OK.
int statusOfPerfdata(const std::string& line) {
  const auto bar = line.find(" | ");
  if (bar == std::string::npos) return -1;
  std::istringstream in(line.substr(bar + 3));
  std::string entry;
  int status = 0;
  while (in >> entry) {
    const std::smatch m = [&] {
      std::smatch found;
      std::regex_match(entry, found,
                       std::regex(R"('[^']+'=([-0-9.e+]+)[a-zA-Z%]*;([^;]*);([^;]*);[^;]*;[^;]*)"));
      return found;
    }();
    if (m.empty()) {
      ADD_FAILURE() << "not a performance-data entry: " << entry;
      continue;
    }
    const double value = std::stod(m[1]);
    if (alerts(m[3], value)) status = 2;
    if (status == 0 && alerts(m[2], value)) status = 1;
  }
  return status;
}

// Each value that a result depends on, at 0, at 1, at its threshold and one past it: the status
// that the performance data tell is the status of the line.
TEST(Perfdata, ThresholdsAreTheTestsOfTheResultLine) {
  Scene s;
  const std::string t = s.dir_.path(), empty = t + "/empty", half = t + "/half";
  const std::string tmpfsData = t + "/tmpfs";
  // Trees of n old backups, and of one backup of a given age in seconds.
  for (int n : {0, 1, 2}) {
    test::makeDirs(fmt::format("{}/old{}", t, n));
    test::makeDirs(fmt::format("{}/new{}", t, n));
    for (int i = 0; i < n; ++i) {
      const std::string old = fmt::format("{}/old{}/{}.bak", t, n, i);
      test::writeFile(old, "x");
      setAge(old, 48 * 3600);
      test::writeFile(fmt::format("{}/new{}/{}.bak", t, n, i), "x");
    }
  }
  for (int age : {0, 1, 86400, 86401}) {
    test::makeDirs(fmt::format("{}/aged{}", t, age));
    test::writeFile(fmt::format("{}/aged{}/db.bak", t, age), "x");
    setAge(fmt::format("{}/aged{}/db.bak", t, age), age);
  }
  // Accounts: for the stale count and the oldest newest age of the per-account check, and with
  // trees at their targets but for n files, for the mismatch count of permissions.
  for (int age : {0, 1, 86400, 86401}) s.account(fmt::format("a{}_sqlbackup", age), age);
  for (int n : {0, 1, 2}) s.account(fmt::format("m{}_sqlbackup", n), -1);
  test::makeDirs(empty);
  test::makeDirs(half);

  std::string uptime;
  {
    std::istringstream in(test::readFile("/proc/uptime"));
    double up = 0;
    in >> up;
    uptime = fmt::format("{}s", static_cast<int64_t>(up));
  }
  struct Row {
    std::vector<std::string> args;
    int exit;  // -1: whatever the line says; the performance data must say the same
  };
  const std::string a = s.chroot_ + "/";
  std::vector<Row> rows = {
      // cull --check: WARN from one matching file on.
      {{"-c", t + "/old0", "cull", "-k", "-a", "24h"}, 0},
      {{"-c", t + "/old1", "cull", "-k", "-a", "24h"}, 1},
      {{"-c", t + "/old2", "cull", "-k", "-a", "24h"}, 1},
      // check-file-age: CRIT below one recent file, and from a newest age of --age on.
      {{"-c", t + "/new0", "check-file-age", "-a", "24h"}, 2},
      {{"-c", t + "/new1", "check-file-age", "-a", "24h"}, 0},
      {{"-c", t + "/new2", "check-file-age", "-a", "24h"}, 0},
      {{"-c", t + "/aged0", "check-file-age", "-a", "24h"}, 0},
      {{"-c", t + "/aged1", "check-file-age", "-a", "24h"}, 0},
      {{"-c", t + "/aged86400", "check-file-age", "-a", "24h"}, 2},
      {{"-c", t + "/aged86401", "check-file-age", "-a", "24h"}, 2},
      // The per-account check: CRIT from one stale account on.
      {{"-c", a, "check-file-age", "-a", "24h", "--per-account", "--usr-ptrn", "^a[01]_"}, 0},
      {{"-c", a, "check-file-age", "-a", "24h", "--per-account", "--usr-ptrn", "^a(0|86400)_"}, 2},
      {{"-c", a, "check-file-age", "-a", "24h", "--per-account", "--usr-ptrn", "^a86"}, 2},
      {{"-c", a, "check-file-age", "-a", "24h", "--per-account", "--usr-ptrn", "^a0_"}, 0},
      {{"-c", a, "check-file-age", "-a", "24h", "--per-account", "--usr-ptrn", "^a1_"}, 0},
      {{"-c", a, "check-file-age", "-a", "24h", "--per-account", "--usr-ptrn", "^a86400_"}, 2},
      {{"-c", a, "check-file-age", "-a", "24h", "--per-account", "--usr-ptrn", "^a86401_"}, 2},
      // permissions --check: CRIT from one mismatch on.
      {{"-c", a, "permissions", "-k", "-r", t + "/perms.report", "-p", "^m0_"}, 0},
      {{"-c", a, "permissions", "-k", "-r", t + "/perms.report", "-p", "^m1_"}, 2},
      {{"-c", a, "permissions", "-k", "-r", t + "/perms.report", "-p", "^m2_"}, 2},
      // check-min-usage: CRIT below the minimum; 0 % used, and 50 % at, above and below it.
      {{"-c", empty, "check-min-usage", "-u", "1"}, 2},
      {{"-c", half, "check-min-usage", "-u", "1"}, 0},
      {{"-c", half, "check-min-usage", "-u", "50"}, 0},
      {{"-c", half, "check-min-usage", "-u", "51"}, 2},
      {{"-c", half, "check-min-usage", "-u", "49"}, 0},
      // check-uptime: CRIT and WARN when longer than their limits; at the uptime itself the
      // run sees that second or the next.
      {{"check-uptime", "-t", "1s"}, 2},
      {{"check-uptime", "-t", "1000000h", "-w", "1s"}, 1},
      {{"check-uptime", "-t", "1000000h", "-w", uptime}, -1},
      {{"check-uptime", "-t", uptime}, -1},
      {{"check-uptime", "-t", "1000000h"}, 0},
  };
  test::NsOptions ns = s.ns();
  ns.newPid = true;  // check-filehandlers counts the processes of this namespace only
  ns.tmpfs.push_back({empty, "1m"});
  ns.tmpfs.push_back({half, "1m"});
  test::runInNamespace(ns, [&] {
    test::writeFile(half + "/half", std::string(512 * 1024, 'x'));
    for (int n : {0, 1, 2}) {
      const int uid = 5004 + n;
      const std::string name = fmt::format("m{}_sqlbackup", n);
      for (const std::string& home : {s.chroot_ + t + "/home/" + name, t + "/home/" + name}) {
        test::makeDirs(home);
        ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
        ASSERT_EQ(::chmod(home.c_str(), 0770), 0);
      }
      const std::string dir = s.chroot_ + t + "/home/" + name;
      for (int i = 0; i < 3; ++i) {
        const std::string f = fmt::format("{}/{}.bak", dir, i);
        test::writeFile(f, "x");
        ASSERT_EQ(::chown(f.c_str(), uid, uid), 0);
        ASSERT_EQ(::chmod(f.c_str(), i < n ? 0640 : 0660), 0);
      }
    }
    auto run = [](const std::vector<std::string>& args) {
      std::vector<std::string> argv{test::crateWardenBinary(), "--perfdata"};
      argv.insert(argv.end(), args.begin(), args.end());
      test::RunOptions o;
      o.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
      return test::runProgram(argv, o);
    };
    // check-filehandlers: this namespace's processes (this one and the tool) hold about n open
    // files; the tool's own threads may hold one more or less from run to run, so around the
    // limits only the agreement is required, and the statuses with room to spare.
    RunResult probe = run({"check-filehandlers", "-l", "1000000"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(probe.out, m, std::regex("Files Open: (\\d+) "))) << test::describe(probe);
    const uint64_t n = std::stoull(m[1]);
    ASSERT_GE(n, 8u);
    auto fh = [&](uint64_t soft, std::string pct, uint64_t hard, std::string hardPct) {
      return std::vector<std::string>{"check-filehandlers",
                                      "-l",
                                      std::to_string(soft),
                                      "-p",
                                      pct,
                                      "-L",
                                      std::to_string(hard),
                                      "-P",
                                      hardPct};
    };
    rows.push_back({{"check-filehandlers", "-u", "bob", "-l", "2", "-p", "50"}, 0});  // 0 files
    for (uint64_t limit : {n - 2, n - 1, n, n + 1, n + 2}) {
      rows.push_back({fh(limit, "100", limit, "100"), -1});        // soft and hard at once: CRIT
      rows.push_back({fh(limit, "100", 4 * limit, "100"), -1});    // the soft limit: WARN
      rows.push_back({fh(2 * limit, "50", 4 * limit, "50"), -1});  // at a percentage
      rows.push_back({fh(4 * limit, "50", 4 * limit, "25"), -1});  // the hard percentage: CRIT
    }
    rows.push_back({fh(n / 2, "100", n / 2, "100"), 2});
    rows.push_back({fh(n / 2, "100", 4 * n, "100"), 1});
    rows.push_back({fh(2 * n, "100", 4 * n, "100"), 0});
    rows.push_back({fh(3 * n, "25", 10 * n, "100"), 1});
    rows.push_back({fh(4 * n, "33.3", 10 * n, "100"), 0});
    for (const auto& row : rows) {
      SCOPED_TRACE(::testing::PrintToString(row.args));
      RunResult r = run(row.args);
      ASSERT_GE(r.exitCode, 0) << test::describe(r);
      if (row.exit >= 0) {
        EXPECT_EQ(r.exitCode, row.exit) << test::describe(r);
      }
      EXPECT_EQ(statusOfPerfdata(r.out), r.exitCode) << r.out;
    }
  });
}

// Days and weeks in every option that takes a duration, from the command line and from the
// environment; lines show them in hours.
TEST(Durations, DaysAndWeeksWhereverADurationIsRead) {
  Scene s;
  s.account("cust_sqlbackup", 40 * 86400);
  const std::string t = s.dir_.path(), tree = s.dir_ / "tree", report = t + "/perms.report";
  test::makeDirs(tree);
  test::writeFile(tree + "/new.bak", "x");
  test::writeFile(tree + "/old.bak", "x");
  setAge(tree + "/new.bak", 3600);
  setAge(tree + "/old.bak", 40 * 86400);
  const std::string done = "OK: Completed successfully\\. All defined checks pass\\.";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    std::string line;  // a regular expression
  } cases[] = {
      {{"-c", tree, "check-file-age", "-a", "1d12h"},
       {},
       0,
       "OK: 1 files under '" + regexQuoted(tree) + "' are newer than '36h0m0s'\\."},
      {{"-c", tree, "cull", "-k", "-a", "30d"},
       {},
       1,
       "WARN: There are 1 matching files under " + regexQuoted(tree) + " older than 720h0m0s\\."},
      {{"-c", tree, "cull", "-k"},
       {"CRTWDN_CULL_AGE=2w"},
       1,
       "WARN: There are 1 matching files under " + regexQuoted(tree) + " older than 336h0m0s\\."},
      {{"-c", tree, "cull", "-k", "-a", "41d"},
       {},
       0,
       "OK: There are no matching files under " + regexQuoted(tree) + " older than 984h0m0s\\."},
      {{"check-uptime", "-t", "15250w", "-w", "0.5w"},
       {},
       -1,
       "[A-Z]+: The current uptime \\([^)]*\\) is [a-z ]+ \\('(2562000h0m0s', warn uptime "
       "'84h0m0s|84h0m0s)'\\)\\.?"},
      {{"-c", s.chroot_, "permissions", "-k", "-r", report, "-A", "30d"},
       {},
       2,
       "CRIT: \\d+ of \\d+ total paths older than 720h0m0s are mismatched; see " + regexQuoted(report) +
           " for details\\."},
      {{"-c", s.chroot_, "permissions", "-n", "-r", report, "-a", "2w", "-i", "1d12h", "-I", "1.5d"},
       {},
       0,
       done},
      {{"--timeout", "1d", "checksum"}, {}, 0, "(.|\n)*" + done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    test::NsOptions ns = s.ns();
    ns.run.env.insert(ns.run.env.end(), c.env.begin(), c.env.end());
    RunResult r = test::runBinaryInNamespace(ns, c.args);
    if (c.exit >= 0) {
      EXPECT_TRUE(r.exitedWith(c.exit)) << test::describe(r);
    }
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.line + "\n"))) << r.out;
  }
}

// Twelve stale accounts (one without any backup), one fresh, one locked one without backups
// (skipped), and one user the pattern leaves out.
class PerAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.account("fresh_sqlbackup", 60);
    for (int i = 1; i <= 12; ++i) s_.account(fmt::format("s{:02}_sqlbackup", i), i == 5 ? -1 : 48 * 3600);
    s_.account("locked_sqlbackup", -1, true);
  }
  RunResult check(std::vector<std::string> args) {
    std::vector<std::string> full{"-c", s_.chroot_ + "/", "check-file-age", "-a", "24h", "--per-account"};
    full.insert(full.end(), args.begin(), args.end());
    return s_.run(full);
  }
  Scene s_;
};

TEST_F(PerAccount, NamesTheStaleAccountsInOrder) {
  std::string named;
  for (int i = 1; i <= 10; ++i) {
    if (i > 1) named += ", ";
    named += fmt::format("s{:02}_sqlbackup ", i) + (i == 5 ? R"(\(none\))" : R"(\(newest 48h0m[0-9]s ago\))");
  }
  const std::string crit =
      "CRIT: 12 of 13 accounts have no files newer than '24h0m0s': " + named + ", and 2 more";
  RunResult r = check({});
  EXPECT_TRUE(r.exitedWith(2)) << test::describe(r);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(crit + "\n"))) << r.out;

  r = check({"--perfdata"});
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex(
          crit +
          R"( \| 'accounts'=13;;;0; 'stale_accounts'=12;;0;0;13 'oldest_newest_age'=1728\d\ds;;86399;0;)"
          "\n")))
      << r.out;
  // The log lists every stale account, the two past the line's ten as well.
  EXPECT_THAT(s_.log(), ::testing::HasSubstr("Account s12_sqlbackup (newest 48h0m"));
  EXPECT_THAT(s_.log(), ::testing::Not(::testing::HasSubstr("Account locked_sqlbackup")));
}

TEST_F(PerAccount, OkAndNoMatchingAccount) {
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string out;
  } cases[] = {
      {{"--usr-ptrn", "^fresh"}, 0, "OK: All 1 accounts have files newer than '24h0m0s'.\n"},
      {{"--usr-ptrn", "^(fresh|locked)_"}, 0, "OK: All 1 accounts have files newer than '24h0m0s'.\n"},
      {{"--usr-ptrn", "^nobody$"}, 3, "UNKNOWN: No account matches '^nobody$'.\n"},
      {{"--usr-ptrn", "^locked_"}, 3, "UNKNOWN: No account matches '^locked_'.\n"},
  };
  for (const auto& c : cases) {
    RunResult r = check(c.args);
    EXPECT_TRUE(r.exitedWith(c.exit)) << ::testing::PrintToString(c.args) << test::describe(r);
    EXPECT_EQ(r.out, c.out);
  }
  test::NsOptions ns = s_.ns();
  ns.run.env.push_back("CRTWDN_CHK_MAXAGE_PERACCT=1");
  ns.run.env.push_back("CRTWDN_CHK_MAXAGE_UPTRN=^fresh");
  RunResult r =
      test::runBinaryInNamespace(ns, {"-c", s_.chroot_, "--perfdata", "check-file-age", "-a", "24h"});
  EXPECT_TRUE(std::regex_match(r.out, std::regex("OK: All 1 accounts have files newer than '24h0m0s'\\. \\| "
                                                 "'accounts'=1;;;0; 'stale_accounts'=0;;0;0;1 "
                                                 "'oldest_newest_age'=(6\\d|[7-9]\\d|1\\d\\d)s;;86399;0;\n")))
      << test::describe(r);
}


// Every subcommand writes the file after a run that succeeds and after one that fails; the
// failed run keeps the last success of the file it replaces.
TEST(MetricsFile, EverySubcommandAfterSuccessAndFailure) {
  if (::access("/usr/bin/promtool", X_OK) != 0)
    GTEST_SKIP() << "promtool (Debian package prometheus) is missing";
  Scene s;
  s.account("cust_sqlbackup", 48 * 3600);
  const std::string t = s.dir_.path(), tree = s.dir_ / "tree", missing = s.dir_ / "missing";
  test::makeDirs(tree);
  test::writeFile(tree + "/old.bak", "1234");
  setAge(tree + "/old.bak", 48 * 3600);
  struct Row {
    std::string command;
    std::vector<std::string> ok, failing;
    int okStatus;
    std::vector<std::string> figures;  // "name value" after the successful run
  };
  const std::vector<Row> rows = {
      {"check-file-age",
       {"-c", tree, "check-file-age", "-a", "24h"},
       {"-c", tree, "check-file-age", "-a", "0"},
       2,
       {"recent_files 0", "newest_age_seconds 1728"}},
      {"check-filehandlers",
       {"check-filehandlers", "-l", "1000000000"},
       {"check-filehandlers", "-l", "1"},
       0,
       {"checked_processes ", "files_open_soft "}},
      {"check-min-usage",
       {"-c", tree, "check-min-usage", "-u", "0.0001"},
       {"-c", missing, "check-min-usage"},
       0,
       {"used_bytes ", "used_percent "}},
      {"check-mount",
       {"check-mount", "-m", "/", "-f", t + "/chk"},
       {"check-mount", "-m", missing},
       0,
       {"response_time_seconds "}},
      {"check-uptime", {"check-uptime", "-t", "1000000h"}, {"check-uptime"}, 0, {"uptime_seconds "}},
      {"checksum",
       {"checksum", "-c", t + "/c.toml"},
       {"-c", missing, "checksum", "-c", t + "/c.toml"},
       0,
       {}},
      {"cull",
       {"-c", tree, "cull", "-a", "24h", "-n"},
       {"-c", missing, "cull", "-a", "24h"},
       0,
       {"matching_files 1", "matching_bytes 4", "removed_files 0", "removed_bytes 0"}},
      {"permissions",
       {"-c", s.chroot_, "permissions", "-n", "-r", t + "/perms.report"},
       {"-c", missing, "permissions", "-n", "-r", t + "/perms.report"},
       0,
       {"paths ", "mismatched_paths "}},
      {"summary-report",
       {"-c", tree, "summary-report", "-q", "-p", t + "/stats.txt"},
       {"-c", missing, "summary-report", "-q", "-p", t + "/stats.txt"},
       0,
       {"storage_files 1", "storage_directories 1", "storage_size_bytes ", "storage_capacity_bytes "}},
  };
  test::writeFile(t + "/c.toml", "");
  const std::string dir = t + "/metrics";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const std::string file = dir + "/" + row.command + ".prom";
    const std::string label = "{command=\"" + row.command + "\"}";
    auto runWith = [&](const std::vector<std::string>& args) {
      std::vector<std::string> full{"--metrics-file", file};
      full.insert(full.end(), args.begin(), args.end());
      // check-filehandlers counts the processes of its own PID namespace only: the host's hold
      // other tests' processes of accounts that this scene's user database does not name.
      test::NsOptions ns = s.ns();
      ns.newPid = row.command == "check-filehandlers";
      RunResult r = test::runBinaryInNamespace(ns, full);
      RunResult lint = test::runProgram({"/bin/sh", "-c", "promtool check metrics < \"$0\"", file});
      EXPECT_TRUE(lint.exitedWith(0)) << test::describe(lint) << test::readFile(file);
      struct ::stat st {};
      EXPECT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      return std::pair(r, test::metricSamples(test::readFile(file)));
    };
    auto [okRun, ok] = runWith(row.ok);
    EXPECT_TRUE(okRun.exitedWith(row.okStatus)) << test::describe(okRun);
    EXPECT_EQ(ok["crate_warden_last_run_status" + label], std::to_string(row.okStatus));
    EXPECT_THAT(ok["crate_warden_last_run_timestamp_seconds" + label],
                ::testing::MatchesRegex("[0-9]+(\\.[0-9]+)?"));
    EXPECT_THAT(ok["crate_warden_last_run_duration_seconds" + label], ::testing::MatchesRegex("[0-9.e-]+"));
    const std::string success = ok["crate_warden_last_success_timestamp_seconds" + label];
    EXPECT_GE(std::stod(success.empty() ? "0" : success),
              std::stod(ok["crate_warden_last_run_timestamp_seconds" + label]));
    for (const auto& f : row.figures) {
      const auto sp = f.find(' ');
      const std::string name = "crate_warden_" + f.substr(0, sp) + label;
      ASSERT_TRUE(ok.contains(name)) << name << "\n" << test::readFile(file);
      EXPECT_TRUE(ok[name].starts_with(f.substr(sp + 1))) << name << " " << ok[name];
    }

    auto [failRun, failed] = runWith(row.failing);
    EXPECT_TRUE(failRun.exitedWith(3)) << test::describe(failRun);
    EXPECT_EQ(failed["crate_warden_last_run_status" + label], "3");
    EXPECT_EQ(failed["crate_warden_last_success_timestamp_seconds" + label], success);
  }
  // Nothing but the files themselves is left in the directory.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().extension(), ".prom") << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, rows.size());
}

// The file is replaced by a rename: a reader holding the old file keeps the old text.
TEST(MetricsFile, ReplacedAtomically) {
  Scene s;
  const std::string t = s.dir_.path(), file = t + "/m.prom";
  RunResult r = s.run({"--metrics-file", file, "check-uptime", "-t", "1000000h"});
  EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
  struct ::stat first {};
  ASSERT_EQ(::lstat(file.c_str(), &first), 0);
  EXPECT_TRUE(S_ISREG(first.st_mode));
  const std::string before = test::readFile(file);
  FILE* held = std::fopen(file.c_str(), "r");
  ASSERT_NE(held, nullptr);
  r = s.run({"--metrics-file", file, "check-uptime"});
  EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
  struct ::stat second {};
  ASSERT_EQ(::lstat(file.c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);
  std::string old(before.size() + 16, '\0');
  old.resize(std::fread(old.data(), 1, old.size(), held));
  std::fclose(held);
  EXPECT_EQ(old, before);
  EXPECT_NE(test::readFile(file), before);
}

// An uptime line without its figures (the uptime and the boot time derived from it move
// between two runs, the boot time by a second when the two fall on either side of one).
std::string withoutUptime(const std::string& line) {
  const auto from = line.find("('"), to = line.find("') is less");
  if (from == std::string::npos || to == std::string::npos) return line;
  return line.substr(0, from) + line.substr(to);
}

// Anything but a regular file at the metrics path (a directory, a link, a FIFO) stays as it is;
// the failure is logged and the run's line and exit status are those of a run without the
// option. A last success that is no finite number, or lies after now, is not carried over.
TEST(MetricsFile, NoRegularFileAtThePathIsLoggedAndChangesNothingElse) {
  Scene s;
  const std::string t = s.dir_.path(), target = t + "/target";
  test::writeFile(target, "keep");
  test::makeDirs(t + "/dir.prom");
  ASSERT_EQ(::symlink(target.c_str(), (t + "/link.prom").c_str()), 0);
  ASSERT_EQ(::mkfifo((t + "/fifo.prom").c_str(), 0644), 0);
  const RunResult plain = s.run({"check-uptime", "-t", "1000000h"});
  ASSERT_TRUE(plain.exitedWith(0)) << test::describe(plain);
  const struct {
    std::string name, cause;
  } cases[] = {{"dir.prom", "is a directory"},
               {"link.prom", "not a regular file"},
               {"fifo.prom", "not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = t + "/" + c.name;
    RunResult r = s.run({"--metrics-file", file, "check-uptime", "-t", "1000000h"});
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_EQ(withoutUptime(r.out), withoutUptime(plain.out));
    EXPECT_EQ(r.err, "");
    EXPECT_NE(s.log().find("main: Received error writing metrics file '" + file + "': open " + file + ": " +
                           c.cause + "\n"),
              std::string::npos)
        << s.log();
  }
  EXPECT_EQ(test::readFile(target), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(t + "/dir.prom"));
  EXPECT_TRUE(std::filesystem::is_fifo(t + "/fifo.prom"));
  EXPECT_TRUE(std::filesystem::is_symlink(t + "/link.prom"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t), std::filesystem::directory_iterator()), 5);

  const std::string file = t + "/m.prom";
  const std::string label = "crate_warden_last_success_timestamp_seconds{command=\"check-uptime\"}";
  for (const std::string planted : {"9e99", "NaN", "17e8 extra"}) {
    SCOPED_TRACE(planted);
    test::writeFile(file, label + " " + planted + "\n");
    RunResult r = s.run({"--metrics-file", file, "check-uptime"});
    EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
    const std::string text = test::readFile(file);
    EXPECT_NE(text.find("crate_warden_last_run_status{command=\"check-uptime\"} 3\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find(label), std::string::npos) << text;
  }
  test::writeFile(file, label + " 1.5e9\n");
  RunResult r = s.run({"--metrics-file", file, "check-uptime"});
  EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
  EXPECT_NE(test::readFile(file).find(label + " 1500000000\n"), std::string::npos) << test::readFile(file);
}

// On a terminal, cull, permissions and summary-report show a status line on standard error,
// erased before the result line; elsewhere nothing of it is written.
TEST(StatusLine, OnATerminalOnly) {
  if (!std::filesystem::exists("/usr/bin/script"))
    GTEST_SKIP() << "needs script(1) to give the binary a terminal";
  Scene s;
  s.account("cust_sqlbackup", 48 * 3600);
  const std::string t = s.dir_.path();
  const std::vector<std::vector<std::string>> runs = {
      {"-c", s.chroot_, "cull", "-a", "24h", "-n"},
      {"-c", s.chroot_, "permissions", "-n", "-r", t + "/perms.report"},
      {"-c", s.chroot_, "summary-report", "-q", "-p", t + "/stats.txt"},
  };
  const std::string done = "OK: Completed successfully. All defined checks pass.\n";
  for (const auto& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult plain = s.run(args);
    EXPECT_TRUE(plain.exitedWith(0)) << test::describe(plain);
    EXPECT_EQ(plain.out, done);
    EXPECT_EQ(plain.err, "");

    std::string line = test::crateWardenBinary();
    for (const auto& a : args) line += " '" + a + "'";
    test::NsOptions ns = s.ns();
    ns.exec = {"/usr/bin/script", "-qec", line, "/dev/null"};
    RunResult tty = test::runInNamespace(ns);
    EXPECT_TRUE(tty.exitedWith(0)) << test::describe(tty);
    // The line is drawn ("\r", the figures, erase to the end), erased, then the result follows.
    EXPECT_TRUE(std::regex_search(tty.out, std::regex("\r(walked \\d+ objects, [^\r\n]*s)\x1b\\[K")))
        << ::testing::PrintToString(tty.out);
    EXPECT_TRUE(tty.out.ends_with("\r\x1b[KOK: Completed successfully. All defined checks pass.\r\n"))
        << ::testing::PrintToString(tty.out);
  }
}

}  // namespace
}  // namespace crate_warden
