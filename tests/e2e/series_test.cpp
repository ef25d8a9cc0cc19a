// SPDX-License-Identifier: MIT
// cull --keep-newest from the outside: a directory of backups is one series, and a series
// keeps its newest files whatever their age, in every mode; without the option (or with 0)
// a run is today's.
#include <filesystem>
#include <regex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr time_t kDay = 86400;

void backup(const std::string& path, time_t mtime, std::size_t size = 1000) {
  test::makeDirs(fs::path(path).parent_path());
  test::writeFile(path, std::string(size, 'x'));
  const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The tree of the cases: bob's uploads stopped 40 days ago; dir "a" has an old and a new
// backup, and "a/sub" one old backup of its own; "c" one old backup beside a new file that
// does not match; "d" two old backups of the same second.
struct Tree {
  TempDir dir;
  std::string root = dir / "chroot";
  const time_t now = ::time(nullptr);  // the same for every build: a rebuilt tree is the same tree
  Tree() { build(); }
  // (Re)builds the tree afresh at the same place.
  void build() {
    fs::remove_all(root);
    for (int d : {40, 41, 42})
      backup(root + "/home/bob_sqlbackup/db/b" + std::to_string(d) + ".bak", now - d * kDay);
    backup(root + "/a/old.bak", now - 50 * kDay, 10);
    backup(root + "/a/new.bak", now - kDay, 10);
    backup(root + "/a/sub/old.7z", now - 60 * kDay, 10);
    backup(root + "/c/old.bak", now - 50 * kDay, 10);
    backup(root + "/c/notes.txt", now, 10);
    backup(root + "/d/x_a.bak", now - 70 * kDay, 10);
    backup(root + "/d/x_b.bak", now - 70 * kDay, 10);
  }
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.insert(e.path().string().substr(root.size() + 1));
    return out;
  }
};

const std::set<std::string> kAll = {"home/bob_sqlbackup/db/b40.bak",
                                    "home/bob_sqlbackup/db/b41.bak",
                                    "home/bob_sqlbackup/db/b42.bak",
                                    "a/old.bak",
                                    "a/new.bak",
                                    "a/sub/old.7z",
                                    "c/old.bak",
                                    "c/notes.txt",
                                    "d/x_a.bak",
                                    "d/x_b.bak"};

struct Run {
  test::RunResult result;
  std::string log;
};

Run runCull(const std::vector<std::string>& args) {
  TempDir logDir("cw_e2e_log");
  TempDir home("cw_e2e_home");
  test::NsOptions ns;
  ns.binds.push_back({logDir.path(), "/var/log"});
  ns.run.env = {"HOME=" + home.path(), "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  Run r{test::runBinaryInNamespace(ns, args), ""};
  const std::string logFile = logDir / "cratewarden/cratewarden.log";
  if (fs::exists(logFile)) r.log = test::readFile(logFile);
  return r;
}

// The log without its time stamps.
std::string messages(const std::string& log) {
  return std::regex_replace(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "");
}

// The one report in dir, its clock reading and its name's time taken out.
std::string reportIn(const std::string& dir) {
  std::vector<fs::path> names;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path());
  EXPECT_EQ(names.size(), 1u) << dir;
  if (names.size() != 1) return "";
  std::string doc = test::readFile(names[0]);
  fs::remove(names[0]);
  return std::regex_replace(doc, std::regex("\t\t\"now\": \"[^\"]*\",\n"), "");
}

TEST(KeepNewest, EveryModeCountsListsAndRemovesWhatARealRunRemoves) {
  struct Case {
    std::string keep;
    std::set<std::string> removed;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"1",
       {"home/bob_sqlbackup/db/b41.bak", "home/bob_sqlbackup/db/b42.bak", "a/old.bak", "d/x_a.bak"},
       "ops.Cull: Kept 4 old files, the newest of 4 directories (--keep-newest 1)."},
      {"2",
       {"home/bob_sqlbackup/db/b42.bak"},
       "ops.Cull: Kept 7 old files, the newest of 5 directories (--keep-newest 2)."},
      {"3", {}, "ops.Cull: Kept 8 old files, the newest of 5 directories (--keep-newest 3)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("--keep-newest " + c.keep);
    Tree t;
    const std::string reports = t.dir / "reports";
    const std::string n = std::to_string(c.removed.size());
    uint64_t bytes = 0;
    for (const auto& f : c.removed) bytes += fs::file_size(t.root + "/" + f);

    auto chk = runCull({"-c", t.root, "--perfdata", "cull", "-a", "720h", "-k", "--keep-newest", c.keep});
    const std::string perf = " | 'matching_files'=" + n + ";0;;0; 'matching_bytes'=" + std::to_string(bytes) +
                             "B;;;0; 'kept_files'=" + std::to_string(8 - c.removed.size()) + ";;;0;\n";
    EXPECT_EQ(chk.result.out, c.removed.empty() ? "OK: There are no matching files under " + t.root +
                                                      " older than 720h0m0s." + perf
                                                : "WARN: There are " + n + " matching files under " + t.root +
                                                      " older than 720h0m0s." + perf);
    EXPECT_NE(chk.log.find(c.logLine), std::string::npos) << chk.log;

    auto dry =
        runCull({"-c", t.root, "cull", "-a", "720h", "-n", "--keep-newest", c.keep, "-r", reports + "/"});
    EXPECT_TRUE(dry.result.exitedWith(0)) << test::describe(dry.result);
    EXPECT_NE(dry.log.find("ops.Cull: Would cull " + n + " files from root path '" + t.root + "' (DRY RUN)."),
              std::string::npos)
        << dry.log;
    auto j = nlohmann::json::parse(reportIn(reports));
    std::set<std::string> pruned;
    if (!j["pruned"].is_null())
      for (const auto& [path, entry] : j["pruned"].items()) pruned.insert(path.substr(t.root.size() + 1));
    EXPECT_EQ(pruned, c.removed);
    EXPECT_EQ(j["summary"]["total_pruned"], c.removed.size());
    EXPECT_EQ(j["summary"]["kept"], 8 - c.removed.size());
    EXPECT_EQ(t.files(), kAll) << "a dry run and a check remove nothing";

    auto real = runCull({"-c", t.root, "cull", "-a", "720h", "--keep-newest", c.keep});
    EXPECT_TRUE(real.result.exitedWith(0)) << test::describe(real.result);
    EXPECT_EQ(real.result.out, "OK: Completed successfully. All defined checks pass.\n");
    EXPECT_NE(real.log.find(c.logLine), std::string::npos) << real.log;
    std::set<std::string> left = kAll;
    for (const auto& f : c.removed) left.erase(f);
    EXPECT_EQ(t.files(), left);
  }
}

// --keep-newest 0 is the run without the option: the same line, log, report and removals.
TEST(KeepNewest, ZeroIsTodaysRun) {
  const std::vector<std::vector<std::string>> modes = {{"-k", "--perfdata"}, {"-n", "-r"}, {}};
  Tree t;
  const std::string reports = t.dir / "reports";
  for (const auto& mode : modes) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    std::vector<std::string> outs, logs, docs;
    std::vector<std::set<std::string>> left;
    for (bool zero : {false, true}) {
      t.build();
      std::vector<std::string> args = {"-c", t.root, "-d", "cull", "-a", "720h"};
      for (const auto& m : mode) {
        args.push_back(m);
        if (m == "-r") args.push_back(reports + "/");
      }
      // The dump of the arguments at debug level shows the option's value: 0 either way.
      if (zero) args.insert(args.end(), {"--keep-newest", "0"});
      auto r = runCull(args);
      outs.push_back(r.result.out + r.result.err + std::to_string(r.result.exitCode));
      logs.push_back(messages(r.log));
      // The change and birth times are those of the tree built for the run.
      docs.push_back(
          mode.size() == 2 && mode[0] == "-n"
              ? std::regex_replace(reportIn(reports), std::regex("\t+\"(changed|created)\": [^\n]*\n"), "")
              : "");
      left.push_back(t.files());
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(outs[0].find("kept_files"), std::string::npos);
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(logs[0].find("Kept "), std::string::npos);
    EXPECT_EQ(docs[0], docs[1]);
    EXPECT_EQ(docs[0].find("\"kept\""), std::string::npos);
    EXPECT_EQ(left[0], left[1]);
  }
}

}  // namespace
}  // namespace crate_warden
