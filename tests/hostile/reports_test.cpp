// SPDX-License-Identifier: MIT
// Reports written where a customer can write. An administrator hands a customer its cull
// reports (--report-dir in its home, --user the customer), or points a report at a directory a
// customer shares: the customer plants links at the report's name, or puts a link in place of
// the report directory, aimed at root's files. No report is ever written through such a link,
// and no mode or owner is set behind it; the report still ends up correct, with the owner and
// mode asked for. A report that cannot be written whole leaves the one before it as it was.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/hostile/scene.hpp"

namespace crate_warden::hostile {
namespace {

// The names in dir, sorted, hidden ones included: a temporary file left behind shows here.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (d != nullptr) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d != nullptr) ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void plantLink(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  ASSERT_EQ(::lchown(at.c_str(), kUid, kGid), 0) << at;  // the customer's link
}

// The tree: one old and one fresh backup in the account's home, both mismatched, and a
// directory the customer owns where its reports go.
void backups(const Scene& s) {
  oldFile(s.home + "/old.bak");
  freshFile(s.home + "/new.bak");
  test::makeDirs(s.home + "/reports", 0750);
  ASSERT_EQ(::chown((s.home + "/reports").c_str(), kUid, kGid), 0);
}

struct Planted {
  std::string name;
  // Plants the links (after backups()) and returns the binary's arguments.
  std::function<std::vector<std::string>(const Scene&)> plant;
  int status;
  std::string out;  // the result line; "" to skip
  // Checks the report afterwards (for a run that succeeds).
  std::function<void(const Scene&)> check;
};

// Links planted at the report's name (for every second of the next half minute, as the
// customer would for cull's time-stamped name) and in place of the report directory, aimed at
// the canary's secret file and directory and at /etc/shadow. Scene::run fails the case when
// anything behind them changed.
TEST(HostileReports, PlantedLinksNeverReachTheCanaryAndTheReportIsStillRight) {
  Scene s;
  s.run([&] {
    const std::string secret = s.canary + "/secret", canaryDir = s.canary + "/dir";
    const std::vector<Planted> cases = {
        {"cull report name",
         [&](const Scene& sc) {
           const time_t now = ::time(nullptr);
           for (time_t t = now - 1; t < now + 30; ++t)
             plantLink(t % 2 ? secret : "/etc/shadow",
                       fmt::format("{}/reports/cullsummarychk_{}.json", sc.home, t));
           return std::vector<std::string>{"cull", "-a",
                                           "720h", "-k",
                                           "-r",   sc.home + "/reports/",
                                           "-u",   std::string(kAccount),
                                           "-g",   std::string(kAccount),
                                           "-m",   "0o0750",
                                           "-M",   "0o0640"};
         },
         1, fmt::format("WARN: There are 1 matching files under {} older than 720h0m0s.\n", s.root),
         [&](const Scene& sc) {
           std::vector<std::string> reports;
           for (const auto& n : namesIn(sc.home + "/reports")) {
             EXPECT_FALSE(n.starts_with(".")) << "a temporary file is left: " << n;
             struct ::stat st {};
             ASSERT_EQ(::lstat((sc.home + "/reports/" + n).c_str(), &st), 0);
             if (S_ISREG(st.st_mode)) reports.push_back(n);
           }
           ASSERT_EQ(reports.size(), 1u) << "one link replaced by the report";
           const std::string path = sc.home + "/reports/" + reports[0];
           EXPECT_EQ(ownerMode(path), fmt::format("{}:{} 640", kUid, kGid));
           EXPECT_EQ(ownerMode(sc.home + "/reports"), fmt::format("{}:{} 750", kUid, kGid));
           EXPECT_EQ(prunedPaths(test::readFile(path)), std::vector<std::string>{sc.home + "/old.bak"});
         }},
        {"cull report directory",
         [&](const Scene& sc) {
           plantLink(canaryDir, sc.home + "/linked");
           return std::vector<std::string>{"cull", "-a",
                                           "720h", "-k",
                                           "-r",   sc.home + "/linked/",
                                           "-u",   std::string(kAccount),
                                           "-g",   std::string(kAccount)};
         },
         3,
         fmt::format("UNKNOWN: open {}/linked: not following a symbolic link that root does not own\n",
                     s.home),
         nullptr},
        {"permissions report name",
         [&](const Scene& sc) {
           plantLink(secret, sc.home + "/reports/perms.report");
           return std::vector<std::string>{"permissions", "-k", "-r", sc.home + "/reports/perms.report"};
         },
         2, "",
         [&](const Scene& sc) {
           const std::string path = sc.home + "/reports/perms.report";
           EXPECT_EQ(ownerMode(path), "0:0 600") << "a link lends neither owner nor mode";
           const std::string report = test::readFile(path);
           EXPECT_TRUE(report.starts_with("\n0 paths of ")) << report;
           EXPECT_NE(report.find(" paths are mismatched:\n\n\n"), std::string::npos) << report;
           EXPECT_NE(report.find("File " + sc.home + "/old.bak:\n\t("), std::string::npos) << report;
           EXPECT_EQ(namesIn(sc.home + "/reports"), std::vector<std::string>{"perms.report"});
         }},
        {"permissions report directory",
         [&](const Scene& sc) {
           plantLink(canaryDir, sc.home + "/linked");
           return std::vector<std::string>{"permissions", "-k", "-r", sc.home + "/linked/perms.report"};
         },
         3,
         fmt::format("UNKNOWN: open {}/linked: not following a symbolic link that root does not own\n",
                     s.home),
         nullptr},
        {"summary report name",
         [&](const Scene& sc) {
           plantLink(secret, sc.home + "/reports/stats.txt");
           return std::vector<std::string>{
               "summary-report",      "-q", "-p",    sc.home + "/reports/stats.txt", "-g",
               std::string(kAccount), "-m", "0o0644"};
         },
         0, "OK: Completed successfully. All defined checks pass.\n",
         [&](const Scene& sc) {
           const std::string path = sc.home + "/reports/stats.txt";
           EXPECT_EQ(ownerMode(path), fmt::format("0:{} 644", kGid));
           EXPECT_EQ(summaryTotals(test::readFile(path)), (std::pair<long, long>{4, 2}));
           EXPECT_EQ(namesIn(sc.home + "/reports"), std::vector<std::string>{"stats.txt"});
         }},
        {"summary report directory",
         [&](const Scene& sc) {
           plantLink(canaryDir, sc.home + "/linked");
           return std::vector<std::string>{"summary-report", "-q", "-p", sc.home + "/linked/stats.txt"};
         },
         3,
         fmt::format("UNKNOWN: open {}/linked: not following a symbolic link that root does not own\n",
                     s.home),
         nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test::removeTree(s.home);
      backups(s);
      if (::testing::Test::HasFatalFailure()) return;
      const auto args = c.plant(s);
      if (::testing::Test::HasFatalFailure()) return;
      test::RunResult r = s.toolAfter("umask 022", args);
      EXPECT_TRUE(r.exitedWith(c.status)) << test::describe(r) << s.log();
      if (!c.out.empty()) {
        EXPECT_EQ(r.out, c.out);
      } else {
        EXPECT_EQ(r.out, fmt::format("CRIT: {0} of {0} total paths are mismatched; see {1} for details.\n",
                                     r.out.empty() ? 0 : std::atoi(r.out.c_str() + 6), args.back()));
      }
      if (c.check) c.check(s);
    }
  });
}

// The customer replaces a directory above the report's own by a link to anywhere: her
// "reports" in her home, below which the administrator has root write into "daily". Nothing is
// created or changed behind the link (Scene::run compares the canary): the run ends UNKNOWN
// naming the link, and a metrics file there is not written, which the log says, while the run's
// own line stays as it is.
TEST(HostileReports, ALinkAboveTheReportDirectoryIsRefusedBeforeAnythingIsMade) {
  Scene s;
  s.run([&] {
    const std::string reports = s.home + "/reports";
    const std::string refused =
        fmt::format("open {}: not following a symbolic link that root does not own", reports);
    struct Case {
      std::string name;
      std::vector<std::string> args;
      int status;
      std::string out;
      std::string logged;  // "" for none
    };
    const std::vector<Case> cases = {
        {"cull --report-dir",
         {"cull", "-a", "720h", "-k", "-r", reports + "/daily/", "-u", std::string(kAccount), "-g",
          std::string(kAccount)},
         3,
         "UNKNOWN: " + refused + "\n",
         ""},
        {"permissions --report",
         {"permissions", "-k", "-r", reports + "/daily/perms.report"},
         3,
         "UNKNOWN: " + refused + "\n",
         ""},
        {"--metrics-file",
         {"--metrics-file", reports + "/daily/m.prom", "check-file-age", "-a", "24h"},
         0,
         fmt::format("OK: 1 files under '{}' are newer than '24h0m0s'.\n", s.root),
         fmt::format("main: Received error writing metrics file '{}/daily/m.prom': {}\n", reports, refused)},
    };
    for (const std::string& target : {s.canary + "/dir", std::string("/etc/cron.d"), std::string("/")}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " with reports -> " + target);
        test::removeTree(s.home);
        backups(s);
        ASSERT_EQ(::chown(s.home.c_str(), kUid, kGid), 0);  // her home, where she renames as she likes
        test::removeTree(reports);
        plantLink(target, reports);
        if (::testing::Test::HasFatalFailure()) return;
        test::RunResult r = s.tool(c.args);
        EXPECT_TRUE(r.exitedWith(c.status)) << test::describe(r) << s.log();
        EXPECT_EQ(r.out, c.out);
        if (!c.logged.empty()) {
          EXPECT_NE(s.log().find(c.logged), std::string::npos) << s.log();
        }
        EXPECT_FALSE(exists(target + "/daily"));
      }
    }

    // Without the link, "daily" is made in her directory as hers: the transition rule lets
    // the next run pass, and the report stays root's.
    test::removeTree(s.home);
    backups(s);
    ASSERT_EQ(::chown(s.home.c_str(), kUid, kGid), 0);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      test::RunResult r = s.tool({"permissions", "-k", "-r", reports + "/daily/perms.report"});
      EXPECT_TRUE(r.exitedWith(2)) << test::describe(r) << s.log();
      EXPECT_EQ(ownerMode(reports + "/daily"), fmt::format("{}:{} 700", kUid, kGid));
      EXPECT_EQ(ownerMode(reports + "/daily/perms.report"), "0:0 600");
    }
  });
}

// The metrics file in a directory the customer writes: she cannot set the last success it
// carries over (any text was copied, 9e99 included), and a directory in its place changes
// neither the line nor the exit status of the run.
TEST(HostileReports, AMetricsFileInACustomersDirectoryTakesNothingFromHer) {
  Scene s;
  s.run([&] {
    backups(s);
    const std::string file = s.home + "/reports/m.prom";
    const std::string label = "{command=\"check-file-age\"}";
    test::writeFile(file, "crate_warden_last_success_timestamp_seconds" + label + " 9e99\n");
    ASSERT_EQ(::chown(file.c_str(), kUid, kGid), 0);
    test::RunResult failed = s.tool({"--metrics-file", file, "check-file-age", "-a", "0"});
    EXPECT_TRUE(failed.exitedWith(3)) << test::describe(failed);
    const std::string text = test::readFile(file);
    EXPECT_NE(text.find("crate_warden_last_run_status" + label + " 3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("last_success_timestamp_seconds" + label), std::string::npos) << text;

    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    ASSERT_EQ(::chown(file.c_str(), kUid, kGid), 0);
    test::RunResult ok = s.tool({"--metrics-file", file, "check-file-age", "-a", "24h"});
    EXPECT_TRUE(ok.exitedWith(0)) << test::describe(ok);
    EXPECT_EQ(ok.out, fmt::format("OK: 1 files under '{}' are newer than '24h0m0s'.\n", s.root));
    EXPECT_NE(s.log().find("main: Received error writing metrics file '" + file + "': open " + file +
                           ": is a directory\n"),
              std::string::npos)
        << s.log();
    EXPECT_EQ(namesIn(s.home + "/reports"), std::vector<std::string>{"m.prom"});
  });
}

// An append-only report directory (chattr +a, which only root can set) would keep a temporary
// file that could neither take the report's name nor be removed: it is refused before anything
// is written, and the report already there stays as it was.
TEST(HostileReports, AnAppendOnlyReportDirectoryGetsNoTemporaryFile) {
  Scene s;
  s.run([&] {
    backups(s);
    const std::string dir = s.reports + "/append";
    test::makeDirs(dir);
    test::writeFile(dir + "/perms.report", "last week's report\n");
    {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      int flags = 0;
      const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                       (flags |= FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
      ::close(fd);
      if (!set) GTEST_SKIP() << "tmpfs keeps no inode flags before Linux 6.0";
    }
    struct Case {
      std::string name;
      std::vector<std::string> args;
      std::string out;
    };
    // cull sets the directory's mode first, which the flag forbids as well.
    const Case cases[] = {
        {"cull",
         {"cull", "-a", "720h", "-n", "-r", dir + "/"},
         "UNKNOWN: chmod " + dir + ": operation not permitted\n"},
        {"permissions",
         {"permissions", "-k", "-r", dir + "/perms.report"},
         "UNKNOWN: open " + dir + "/perms.report: the directory is append-only\n"},
        {"summary-report",
         {"summary-report", "-q", "-p", dir + "/stats.txt"},
         "UNKNOWN: open " + dir + "/stats.txt: the directory is append-only\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test::RunResult r = s.tool(c.args);
      EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(namesIn(dir), std::vector<std::string>{"perms.report"});
    }
    EXPECT_EQ(test::readFile(dir + "/perms.report"), "last week's report\n");
  });
}

// A report disk that fills up while a report is written: each operation ends UNKNOWN with the
// cause, the report already there keeps its content, owner and mode, and no temporary file
// stays behind.
TEST(HostileReports, AFullReportDiskLeavesTheOldReportAndNoTemporaryFile) {
  Scene s;
  s.run([&] {
    backups(s);
    const std::string small = s.reports + "/small";
    test::makeDirs(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k"), 0);
    const std::string stats = small + "/stats.txt", perms = small + "/perms.report";
    for (const auto& p : {stats, perms}) {
      test::writeFile(p, "last week's report\n", 0604);
      ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);
    }
    {  // filled to the last page
      const int fd = ::open((small + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::string block(4096, 'x');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    }

    struct Case {
      std::string name;
      std::vector<std::string> args;
    };
    const Case cases[] = {
        {"cull", {"cull", "-a", "720h", "-n", "-r", small + "/"}},
        {"permissions", {"permissions", "-k", "-r", perms}},
        {"summary-report", {"summary-report", "-q", "-p", stats}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test::RunResult r = s.tool(c.args);
      EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
      EXPECT_TRUE(r.out.starts_with("UNKNOWN: write ")) << r.out;
      EXPECT_TRUE(r.out.ends_with(": no space left on device\n")) << r.out;
      EXPECT_EQ(namesIn(small), (std::vector<std::string>{"fill", "perms.report", "stats.txt"}));
      for (const auto& p : {stats, perms}) {
        EXPECT_EQ(test::readFile(p), "last week's report\n") << p;
        EXPECT_EQ(ownerMode(p), "1234:5678 604") << p;
      }
    }
  });
}

}  // namespace
}  // namespace crate_warden::hostile
