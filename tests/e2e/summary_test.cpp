// SPDX-License-Identifier: MIT
// summary-report from the outside: the report on standard output and in its file, the file's
// mode, owner and group, and the failures, on tmpfs mounts of known size in a private mount
// namespace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/report_text.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

using test::columns;
using test::lineAfter;
using test::lines;
using test::repeat;
using test::RunResult;

const std::string kOk = "OK: Completed successfully. All defined checks pass.\n";

// A test's scene: a tmpfs at <base>/data (the tree and, by default, the report beside it), a
// second one at <base>/reports, fixture accounts, and /var/log on a private directory so the
// log file can be read.
struct Scene {
  test::TempDir base{"cw_e2e_summary"};
  test::TempDir logDir{"cw_e2e_summary_log"};
  std::string data = base / "data";
  std::string reports = base / "reports";
  std::string root = data + "/chroot";

  Scene() {
    test::makeDirs(data);
    test::makeDirs(reports);
  }

  // Runs fn in the namespace; fn builds the tree and runs the binary.
  void run(const std::string& dataSize, const std::function<void()>& fn, bool dropDacCaps = false) {
    test::NsOptions ns;
    ns.passwd = "root:x:0:0:root:/root:/bin/sh\nowner:x:1234:1234::/home/owner:/bin/sh\n";
    ns.group = "root:x:0:\nowner:x:1234:\nbackup:x:4321:\n";
    ns.tmpfs = {{data, dataSize, "tmpfs"}, {reports, "1m", "tmpfs"}};
    ns.binds.push_back({logDir.path(), "/var/log"});
    ns.dropDacCaps = dropDacCaps;
    test::runInNamespace(ns, fn);
  }

  static RunResult summary(std::vector<std::string> args, const std::string& root) {
    args.insert(args.begin(), {"--chroot", root, "summary-report"});
    return test::runBinary(args, {"HOME=/root", "PATH=/usr/bin:/bin"});
  }

  static std::string log() { return test::readFile("/var/log/cratewarden/cratewarden.log"); }
};

// The three header lines hold the time of the run; the rest is fixed.
void expectReport(const std::string& report, const std::string& body) {
  static const std::regex header(
      R"(┌((?:─)+)┐\n│ \(Last Updated: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9})\) │\n└((?:─)+)┘\n\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, header, std::regex_constants::match_continuous)) << report;
  EXPECT_EQ(m[1].str(), repeat("─", m[2].length() + 18));
  EXPECT_EQ(m[4].str(), m[1].str());
  EXPECT_EQ(report.substr(static_cast<std::size_t>(m.length(0))), body);
}

void makeFile(const std::string& path, std::size_t size) { test::writeFile(path, std::string(size, 'x')); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Summary, WholeReportBesideTheRoot) {
  Scene s;
  s.run("4m", [&] {
    // 3 directories (the root counted), 3 regular files in 2 pages, a link and a pipe.
    test::makeDirs(s.root + "/a");
    test::makeDirs(s.root + "/b");
    makeFile(s.root + "/a/x.bak", 6);
    makeFile(s.root + "/b/y.7z", 100);
    makeFile(s.root + "/b/c.tmp", 0);
    ASSERT_EQ(::symlink("/etc/passwd", (s.root + "/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((s.root + "/fifo").c_str(), 0600), 0);
    ::umask(022);

    RunResult r = Scene::summary({}, s.root + "/");
    ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.ends_with("\n\n" + kOk)) << r.out;
    const std::string report = r.out.substr(0, r.out.size() - kOk.size() - 1);
    expectReport(report, test::readFile(std::string(CW_SOURCE_DIR) + "/tests/e2e/testdata/summary_body.txt"));

    const std::string file = s.data + "/stats.txt";
    EXPECT_EQ(test::readFile(file), report);
    EXPECT_EQ(modeOf(file), 0640u);
  });
}

TEST(Summary, ExistingFileKeepsModeAndOwnerWhileItsGroupChanges) {
  Scene s;
  s.run("4m", [&] {
    test::makeDirs(s.root);
    const std::string file = s.reports + "/stats.txt";
    makeFile(file, 50000);  // longer than the report: truncated
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    ASSERT_EQ(::chown(file.c_str(), 1234, 1234), 0);

    RunResult r = Scene::summary({"-p", file, "-g", "backup", "-m", "0o0600"}, s.root);
    ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_EQ(test::readFile(file) + "\n" + kOk, r.out);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  });
}

TEST(Summary, NewFileUnderTheUmaskQuietly) {
  Scene s;
  s.run("4m", [&] {
    test::makeDirs(s.root);
    ::umask(027);
    const std::string file = s.reports + "/new/deeper/stats.txt";
    RunResult r = Scene::summary({"--quiet", "--filepath", file, "--mode", "0o0666"}, s.root);
    ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_EQ(r.out, kOk);
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(modeOf(s.reports + "/new"), 0700u);
    EXPECT_TRUE(test::readFile(file).starts_with("┌")) << test::readFile(file);
  });
}

TEST(Summary, CountBoxesForOneDirectoryAnd12345Files) {
  Scene s;
  s.run("4m", [&] {
    test::makeDirs(s.root);
    for (int i = 0; i < 12345; ++i) makeFile(s.root + "/" + std::to_string(i), 0);
    RunResult r = Scene::summary({"-q"}, s.root);
    ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
    const auto ls = lines(test::readFile(s.data + "/stats.txt"));
    const std::string dirTop = "┏" + repeat("━", 27) + "┓";
    EXPECT_EQ(lineAfter(ls, dirTop, 3),
              "┃ Total ┃ " + std::string(8, ' ') + "1" + std::string(8, ' ') + " ┃");
    EXPECT_EQ(columns(dirTop), 29u);
    const std::string files = "┃" + std::string(18, ' ') + "Files" + std::string(20, ' ') + "┃";
    EXPECT_EQ(lineAfter(ls, files, 2),
              "┃ Total ┃ " + std::string(14, ' ') + "12345" + std::string(14, ' ') + " ┃");
  });
}

// Customers move and delete folders while the summary runs. strace's fault injection makes
// that happen at one place of the walk every time: the statx of every entry of a/ says ENOENT
// (the entries vanished after the listing), the open of b/c beneath b/ says ENOENT (the
// directory vanished before it was listed), or the listing of a/ says ENOENT (a/ was removed
// while it was read). What vanished is not counted and the run succeeds; any other failure
// at the same place still ends it.
TEST(Summary, VanishedEntriesAndDirectoriesAreNotCounted) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    std::string name;
    std::string at;      // below the root: the directory whose descriptor the calls use
    std::string inject;  // strace -e inject=...
    int status;
    std::string dirs, files;  // the Total lines' counts; "" when the run fails
  };
  const std::vector<Case> cases = {
      {"nothing vanishes", "a", "", 0, "4", "4"},
      {"the entries of a/", "a", "statx:error=ENOENT", 0, "4", "1"},
      {"b/c before it is opened", "b", "openat2:error=ENOENT", 0, "4", "3"},
      {"the listing of a/", "a", "getdents64:error=ENOENT", 0, "4", "1"},
      {"the entries of a/ fail", "a", "statx:error=EIO", 3, "", ""},
      {"the listing of a/ fails", "a", "getdents64:error=EIO", 3, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.run("4m", [&] {
      // 4 directories (the root counted) and 4 files: a/ holds 3, b/c/ one.
      test::makeDirs(s.root + "/a");
      test::makeDirs(s.root + "/b/c");
      for (const char* f : {"a/1.bak", "a/2.bak", "a/3.bak", "b/c/g.bak"}) makeFile(s.root + "/" + f, 10);
      std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-P", s.root + "/" + c.at};
      if (!c.inject.empty()) {
        const std::string call = c.inject.substr(0, c.inject.find(':'));
        argv.insert(argv.end(), {"-e", "trace=" + call, "-e", "inject=" + c.inject});
      }
      argv.insert(argv.end(), {test::crateWardenBinary(), "--chroot", s.root, "summary-report", "-q"});
      test::RunOptions opts({"HOME=/root", "PATH=/usr/bin:/bin"});
      RunResult r = test::runProgram(argv, opts);
      ASSERT_TRUE(r.exitedWith(c.status)) << test::describe(r);
      if (c.status != 0) {
        EXPECT_TRUE(r.out.starts_with("UNKNOWN: ")) << r.out;
        EXPECT_NE(r.out.find("input/output error"), std::string::npos) << r.out;
        return;
      }
      EXPECT_EQ(r.out, kOk);
      const auto ls = lines(test::readFile(s.data + "/stats.txt"));
      const std::string dirTop = "┏" + repeat("━", 27) + "┓";
      EXPECT_EQ(lineAfter(ls, dirTop, 3),
                "┃ Total ┃ " + std::string(8, ' ') + c.dirs + std::string(8, ' ') + " ┃");
      const std::string files = "┃" + std::string(18, ' ') + "Files" + std::string(20, ' ') + "┃";
      EXPECT_EQ(lineAfter(ls, files, 2),
                "┃ Total ┃ " + std::string(16, ' ') + c.files + std::string(16, ' ') + " ┃");
    });
  }
}

// The capacity box is 45 columns wide; its title line follows the width of the percentage.
TEST(Summary, PercentageMovesTheCapacityTitle) {
  struct Case {
    std::string size;  // of the tmpfs
    std::vector<std::size_t> files;
    std::string title;
    std::size_t width;
  };
  const Case cases[] = {
      {"800k", std::vector<std::size_t>(11, 1), "┃    Current Capacity and Usage (5.50%)    ┃",
       44},                                                                    // 11 of 200 pages
      {"40k", {40960}, "┃    Current Capacity and Usage (100.00%)    ┃", 46},  // all 10 pages
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Scene s;
    s.run(c.size, [&] {
      test::makeDirs(s.root);
      for (std::size_t i = 0; i < c.files.size(); ++i)
        makeFile(s.root + "/f" + std::to_string(i), c.files[i]);
      const std::string file = s.reports + "/stats.txt";  // the tree's own filesystem may be full
      RunResult r = Scene::summary({"-q", "-p", file}, s.root);
      ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
      const auto ls = lines(test::readFile(file));
      EXPECT_EQ(lineAfter(ls, "┏" + repeat("━", 43) + "┓", 1), c.title);
      EXPECT_EQ(columns(c.title), c.width);
    });
  }
}

TEST(Summary, UnreadableSubdirectoryFailsTheRun) {
  Scene s;
  s.run(
      "4m",
      [&] {
        test::makeDirs(s.root + "/open");
        test::makeDirs(s.root + "/shut");
        makeFile(s.root + "/shut/file", 10);
        ASSERT_EQ(::chmod((s.root + "/shut").c_str(), 0), 0);
        RunResult r = Scene::summary({}, s.root);
        EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
        const std::string cause = "open " + s.root + "/shut: permission denied";
        EXPECT_EQ(r.out, "UNKNOWN: " + cause + "\n");
        EXPECT_NE(Scene::log().find("ops.Summary: Received error summarizing sizes: " + cause),
                  std::string::npos)
            << Scene::log();
        EXPECT_FALSE(std::filesystem::exists(s.data + "/stats.txt"));
      },
      true);
}

TEST(Summary, FailuresBeforeTheWalkAreLogged) {
  Scene s;
  s.run("4m", [&] {
    test::makeDirs(s.root);
    struct Case {
      std::vector<std::string> args;
      std::string root;
      std::string out;
      std::string log;
    };
    const Case cases[] = {
        {{"-g", "nosuchgroup"},
         s.root,
         "UNKNOWN: group: unknown group nosuchgroup\n",
         "ops.Summary: Received error looking up group 'nosuchgroup': group: unknown group nosuchgroup"},
        {{},
         s.data + "/gone/",
         "UNKNOWN: no such file or directory\n",
         "ops.Summary: Received error fetching disk usage statistics for path '" + s.data +
             "/gone': no such file or directory"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.out);
      RunResult r = Scene::summary(c.args, c.root);
      EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
      EXPECT_EQ(r.out, c.out);
      EXPECT_NE(Scene::log().find(c.log), std::string::npos) << Scene::log();
    }
    EXPECT_FALSE(std::filesystem::exists(s.data + "/stats.txt"));
  });
}

// --rstats reads what only CephFS keeps; elsewhere the run ends UNKNOWN saying so and writes
// nothing. The option and its variable alike (the cluster's answers: tests/e2e/ceph).
TEST(Summary, RstatsOffCephFsEndsUnknown) {
  Scene s;
  s.run("4m", [&] {
    test::makeDirs(s.root);
    makeFile(s.root + "/a.bak", 10);
    const std::string cause =
        "The root path '" + s.root +
        "' is not on CephFS: --rstats reads the recursive statistics only CephFS keeps.";
    for (const auto& [args, env] : {std::pair<std::vector<std::string>, std::string>{{"--rstats"}, ""},
                                    {{}, "CRTWDN_SUM_RSTATS=true"}}) {
      SCOPED_TRACE(env);
      std::vector<std::string> all = {"--chroot", s.root, "summary-report"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<std::string> envs = {"HOME=/root", "PATH=/usr/bin:/bin"};
      if (!env.empty()) envs.push_back(env);
      RunResult r = test::runBinary(all, envs);
      EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
      EXPECT_EQ(r.out, "UNKNOWN: " + cause + "\n");
      EXPECT_NE(Scene::log().find("ops.Summary: Received error reading the recursive statistics of '" +
                                  s.root + "': " + cause),
                std::string::npos)
          << Scene::log();
      EXPECT_FALSE(std::filesystem::exists(s.data + "/stats.txt"));
    }
  });
}

}  // namespace
}  // namespace crate_warden
