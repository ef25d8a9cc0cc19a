// SPDX-License-Identifier: MIT
// The failures a production CephFS has, injected while the tool runs on the test cluster's
// production layout (tests/support/ceph/cluster, layout "ha": three OSDs, pools of size 2, an
// active MDS and a standby, fast failover settings): the active MDS killed (the standby takes
// over), one OSD killed, the active MDS stopped past the run's deadline, the monitor stopped.
// For check-file-age, cull, a fixing permissions run and summary-report, each case asserts the
// answer (the one a fault-free run on the same tree gives, or the timeout's), that the tree
// afterwards is what the fault-free run left (a timed-out run: nothing removed that was not
// old, no path half-fixed), that the caller had its answer by the deadline, and that no process
// of the run is left once the cluster answers again.
//
// Each case prints one "fault-table:" line (fault, command, answer, wall time, the stall over
// the fault-free run, whether the tree equals the fault-free run's) for the figures of the
// README and the man page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/ceph_cluster.hpp"
#include "tests/support/report_text.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::RunResult;

constexpr time_t kOld = 1577836800;  // 2020-01-01
constexpr int kAccounts = 8;
constexpr int kOldPerAccount = 40, kFreshPerAccount = 16, kNotesPerAccount = 4;

std::string account(int i) { return fmt::format("{}_sqlbackup", static_cast<char>('a' + i)); }
uid_t uidOf(int i) { return static_cast<uid_t>(4301 + i); }

void setTimes(const std::string& path, time_t when) {
  const struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void file(const std::string& path, std::size_t size, time_t mtime) {
  test::writeFile(path, std::string(size, 'x'), 0644);
  setTimes(path, mtime);
}

// Per account below <base>/chroot/backups/<name>: old backups in 2023/ and 2024/, fresh ones
// at the top, old files that are no backups; everything root's, mode 0644 (directories 0755).
void buildTree(const std::string& base) {
  const time_t fresh = ::time(nullptr) - 60;
  for (int a = 0; a < kAccounts; ++a) {
    const std::string h = base + "/chroot/backups/" + account(a);
    test::makeDirs(h + "/2023");
    test::makeDirs(h + "/2024");
    for (int i = 0; i < kOldPerAccount; ++i)
      file(fmt::format("{}/{}/db_{}.{}", h, 2023 + i % 2, i, i % 3 ? "bak" : "7z"), 100 + i, kOld);
    for (int i = 0; i < kFreshPerAccount; ++i) file(fmt::format("{}/fresh_{}.bak", h, i), 200 + i, fresh);
    for (int i = 0; i < kNotesPerAccount; ++i) file(fmt::format("{}/note_{}.txt", h, i), 10, kOld);
    setTimes(h + "/2023", kOld);
    setTimes(h + "/2024", kOld);
  }
}

// Every object below root: relative path -> "type uid:gid mode size" (no size for directories).
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct ::stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    const bool dir = S_ISDIR(st.st_mode);
    out[e.path().lexically_relative(root)] = fmt::format("{} {}:{} {:o}{}", dir ? 'd' : 'f', st.st_uid, st.st_gid,
                                                         st.st_mode & 07777, dir ? "" : " " + std::to_string(st.st_size));
  }
  return out;
}

// "type uid:gid mode" of a treeOf entry.
std::string withoutSize(const std::string& entry) {
  std::size_t at = entry.find(' ');
  at = entry.find(' ', at + 1);
  return entry.substr(0, entry.find(' ', at + 1));
}

bool isOldBackup(const std::string& rel) {
  return std::regex_match(rel, std::regex(R"(backups/[a-z]_sqlbackup/202[34]/db_\d+\.(bak|7z))"));
}

// The names in dir, one a line ("" when it cannot be read).
std::string listing(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out += it->path().filename().string() + "\n";
  return out;
}

// Whether a backup in dir has an owner other than root: a fix reached it.
bool ownersChanged(const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct ::stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid != 0) return true;
  }
  return false;
}

// The pid of a daemon of the test's cluster, from its pid file; 0 when there is none.
pid_t pidOf(const std::string& daemon) {
  std::ifstream in(std::string(std::getenv("CW_CEPH_DIR")) + "/run/" + daemon + ".pid");
  pid_t pid = 0;
  return in >> pid ? pid : 0;
}

std::string clusterScript() { return std::string(CW_SOURCE_DIR) + "/tests/support/ceph/cluster"; }

// Runs the cluster script with args on the test's cluster; its standard output.
std::string cluster(const std::vector<std::string>& args, bool mustSucceed = true) {
  std::vector<std::string> argv = {clusterScript(), args.at(0), std::getenv("CW_CEPH_DIR")};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  test::RunOptions ro({"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  ro.timeout = std::chrono::minutes(4);
  const auto start = Clock::now();
  RunResult r = test::runProgram(argv, ro);
  // Where a case's time goes when the cluster is slow to answer again.
  if (const double s = std::chrono::duration<double>(Clock::now() - start).count(); s > 5) {
    std::cout << fmt::format("cluster {} took {:.1f} s\n", args.at(0), s) << std::flush;
  }
  if (mustSucceed) {
    EXPECT_TRUE(r.exitedWith(0)) << ::testing::PrintToString(args) << ": " << test::describe(r);
  }
  return r.out;
}

enum class Fault { None, MdsKilled, OsdKilled, MdsStopped, MonStopped };

const char* nameOf(Fault f) {
  switch (f) {
    case Fault::None: return "none";
    case Fault::MdsKilled: return "active MDS killed";
    case Fault::OsdKilled: return "one OSD killed";
    case Fault::MdsStopped: return "MDS stopped past the deadline";
    case Fault::MonStopped: return "monitor stopped";
  }
  return "?";
}

// The run's --timeout: the stopped MDS holds the run past it (and resumes before the monitors,
// 5 s after its last beacon, fail it over); every other fault's run ends by itself.
std::string timeoutOf(Fault f) { return f == Fault::MdsStopped ? "2s" : "30s"; }

struct Command {
  std::string name;
  std::vector<std::string> args;  // "{base}" for the tree's base directory
  bool changes;                   // it changes the tree (a fresh tree for every run)
};

const std::vector<Command> kCommands = {
    {"check-file-age", {"-c", "{base}/chroot/", "check-file-age", "-a", "24h"}, false},
    {"cull", {"--metrics-file", "{base}/run.prom", "-c", "{base}/chroot/", "cull", "-a", "720h"}, true},
    {"permissions",
     {"--metrics-file", "{base}/run.prom", "-c", "{base}/chroot", "permissions", "-r", "{base}/perms.report"},
     true},
    {"summary-report", {"-c", "{base}/chroot", "summary-report", "-q", "-p", "{base}/stats.txt"}, false},
};

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// What one run gave: its result with the base written "{base}", its wall time, the tree after.
struct Outcome {
  RunResult result;
  double wall = 0;
  double faultAt = 0;  // seconds into the run
  std::map<std::string, std::string> tree;
  std::string report;  // summary-report's figures
  std::string log;     // the run's log
  int64_t done = -1;   // the metrics file's count of removed or fixed paths, once the run ended
};

// The value of a figure in a metrics file, or -1.
int64_t figure(const std::string& path, const std::string& name) {
  if (!fs::exists(path)) return -1;
  std::smatch m;
  const std::string text = test::readFile(path);
  if (!std::regex_search(text, m, std::regex("\\ncrate_warden_" + name + "\\{[^}]*\\} (\\d+)\\n"))) return -1;
  return std::stoll(m[1]);
}

class CephFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    mount_ = test::cephMount(&why);
    if (mount_.empty()) GTEST_SKIP() << why;
    // Whatever an earlier case left killed or stopped runs again, and the layout is whole.
    for (const char* d : {"mds.a", "mds.b", "osd.0", "osd.1", "osd.2", "mon.a"}) cluster({"resume", d}, false);
    for (const char* d : {"mds.a", "mds.b", "osd.0", "osd.1", "osd.2"}) cluster({"revive", d}, false);
    cluster({"settle", "180"});
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fmt::format("{}/{}.{}", mount_, info->name(), ::getpid());
    test::removeTree(root_);
    test::makeDirs(root_);
  }
  void TearDown() override {
    if (root_.empty()) return;
    cluster({"settle", "180"}, false);
    EXPECT_TRUE(test::removeTree(root_)) << root_;
  }

  // A new tree for a run; read-only commands share one.
  std::string treeFor(const Command& c) {
    if (!c.changes && !shared_.empty()) return shared_;
    const std::string base = fmt::format("{}/t{}", root_, trees_++);
    test::makeDirs(base);
    buildTree(base);
    if (!c.changes) shared_ = base;
    return base;
  }

  // Runs c on a tree of its own (a shared one for a reading command) with fault injected mid-run.
  Outcome run(const Command& c, Fault fault) {
    const std::string timeout = timeoutOf(fault);
    const std::string base = treeFor(c);
    // A standby to take over, or a monitor and every OSD to stop.
    if (fault != Fault::None) cluster({"settle", "180"});
    // A cold client: the run's lookups reach the MDS, as on the first run after a night.
    cluster({"remount"});
    std::vector<std::string> args = {"--timeout", timeout};
    for (const auto& a : c.args) args.push_back(replaceAll(a, "{base}", base));
    test::NsOptions ns;
    ns.passwd = "root:x:0:0:root:/root:/bin/sh\n";
    ns.group = "root:x:0:\n";
    ns.shadow = "root:*:19000:0:99999:7:::\n";
    for (int a = 0; a < kAccounts; ++a) {
      *ns.passwd += fmt::format("{0}:x:{1}:{2}:{0}:/backups/{0}:/bin/sh\n", account(a), uidOf(a), uidOf(a) + 1);
      *ns.group += fmt::format("{}_g:x:{}:\n", account(a), uidOf(a) + 1);
      *ns.shadow += fmt::format("{}:*:19000:0:99999:7:::\n", account(a));
    }
    ns.binds.push_back({logDir_.path(), "/var/log"});
    ns.run.env = {"HOME=/root", "TZ=UTC", "PATH=/usr/bin:/bin"};
    ns.run.timeout = std::chrono::minutes(3);

    Outcome o;
    std::string victim;
    // The fault falls mid-run: once cull has removed a backup, or the fix has changed a path
    // (a removal or fix is in flight then), and as a reading run starts (it takes 0.1 s).
    std::atomic<bool> done{false};
    if (fault == Fault::MdsKilled || fault == Fault::MdsStopped) {
      victim = "mds." + cluster({"active"}).substr(0, 1);
    } else if (fault == Fault::OsdKilled) {
      victim = "osd.1";
    } else if (fault == Fault::MonStopped) {
      victim = "mon.a";
    }
    const pid_t victimPid = victim.empty() ? 0 : pidOf(victim);
    if (!victim.empty()) {
      EXPECT_GT(victimPid, 0) << victim;
    }
    const auto start = Clock::now();
    std::thread inject([&] {
      if (fault == Fault::None) return;
      auto begun = [&] {
        for (int a = 0; a < kAccounts && c.changes; ++a) {
          const std::string dir = base + "/chroot/backups/" + account(a) + "/2023";
          if (c.name == "cull" && test::lines(listing(dir)).size() < kOldPerAccount / 2) return true;
          if (c.name == "permissions" && ownersChanged(dir)) return true;
        }
        return !c.changes;
      };
      while (!begun() && !done && Clock::now() < start + std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const bool kill = fault == Fault::MdsKilled || fault == Fault::OsdKilled;
      if (victimPid > 0) ::kill(victimPid, kill ? SIGKILL : SIGSTOP);
      o.faultAt = std::chrono::duration<double>(Clock::now() - start).count();
      // The monitor resumes 3 s later, while the run goes on.
      if (fault == Fault::MonStopped && victimPid > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ::kill(victimPid, SIGCONT);
      }
    });
    o.result = test::runBinaryInNamespace(ns, args);
    o.wall = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    inject.join();
    EXPECT_TRUE(fault == Fault::None || o.faultAt < o.wall)
        << "the fault came " << o.faultAt << " s in, after the run's end at " << o.wall << " s";

    // The storage answers again: the stopped MDS resumes 1.5 s past the deadline (before the
    // monitors fail it over), a killed daemon starts again.
    if (fault == Fault::MdsStopped) {
      std::this_thread::sleep_until(start + std::chrono::seconds(std::stoi(timeout)) + std::chrono::milliseconds(1500));
      cluster({"resume", victim});
    }
    cluster({"failed-over", "120"});
    // No process of the run is left once the cluster answers (a zombie only waits for its reaper).
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (test::statesOfRunsNaming(base).find_first_not_of('Z') != std::string::npos && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(test::statesOfRunsNaming(base).find_first_not_of('Z'), std::string::npos)
        << c.name << " under " << nameOf(fault) << ": " << test::statesOfRunsNaming(base);
    if (!victim.empty() && fault != Fault::MonStopped) cluster({"revive", victim});

    o.done = figure(base + "/run.prom", c.name == "cull" ? "removed_files" : "fixed_paths");
    const std::string logFile = logDir_.path() + "/cratewarden/cratewarden.log";
    if (fs::exists(logFile)) {
      const std::string all = test::readFile(logFile);
      o.log = all.substr(std::min(logSeen_, all.size()));
      logSeen_ = all.size();
    }
    o.result.out = replaceAll(o.result.out, base, "{base}");
    o.result.err = replaceAll(o.result.err, base, "{base}");
    o.tree = treeOf(base + "/chroot");
    if (c.name == "summary-report" && fs::exists(base + "/stats.txt")) {
      // The walk's figures: the directories' and files' totals and the bytes (block level),
      // not the report's clock or the filesystem's capacity, which the other trees change.
      bool bytesNext = false;
      for (const auto& line : test::lines(test::readFile(base + "/stats.txt"))) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex("┃ Total ┃ +(\\d+) +┃"))) o.report += m[1].str() + " ";
        if (line.find("(Block-Level)") != std::string::npos) bytesNext = true;
        if (bytesNext && std::regex_search(line, m, std::regex("┃ B +│ (\\d+) +┃"))) {
          o.report += m[1].str() + " B ";
          bytesNext = false;
        }
      }
      fs::remove(base + "/stats.txt");
    }
    return o;
  }

  // The command under every fault, each against its fault-free run.
  void underEveryFault(const Command& c) {
    const Outcome clean = run(c, Fault::None);
    ASSERT_TRUE(clean.result.exitedWith(0)) << test::describe(clean.result);
    for (const Fault fault : {Fault::MdsKilled, Fault::MdsStopped, Fault::MonStopped, Fault::OsdKilled}) {
      SCOPED_TRACE(nameOf(fault));
      const Outcome hit = run(c, fault);
      const bool timedOut = fault == Fault::MdsStopped;
      bool treeEqual = hit.tree == clean.tree;
      if (!timedOut) {
        EXPECT_TRUE(hit.result.exitedWith(0)) << test::describe(hit.result);
        EXPECT_EQ(hit.result.out, clean.result.out);
        EXPECT_TRUE(treeEqual) << "the tree differs from the fault-free run's";
        EXPECT_EQ(hit.report, clean.report);
      } else {
        EXPECT_TRUE(hit.result.exitedWith(3)) << test::describe(hit.result);
        EXPECT_THAT(hit.result.out,
                    ::testing::StartsWith("UNKNOWN: Timed out after " + timeoutOf(fault) + " while "));
        // The deadline fell mid-run: what it did is part of what the fault-free run did.
        treeEqual = partOfTheCleanRun(c, hit.tree, clean.tree);
      }
      if (c.changes) {
        // The metrics file counts what the run did, also what the storage held at the deadline
        // and let finish afterwards (the log then says how many).
        std::size_t changed = 0;
        for (const auto& [rel, entry] : clean.tree) changed += hit.tree.count(rel) && hit.tree.at(rel) == entry;
        const auto want = c.name == "cull" ? static_cast<int64_t>(treeOfFresh().size() - hit.tree.size())
                                           : static_cast<int64_t>(changed) - untouched(clean.tree);
        EXPECT_EQ(hit.done, want) << hit.log;
        for (const auto& line : test::lines(hit.log))
          if (line.find("completed afterwards") != std::string::npos) std::cout << "late: " << line << "\n";
      }
      EXPECT_LT(hit.wall, std::stod(timeoutOf(fault)) + 1.0) << "the caller waited past the deadline";
      std::cout << fmt::format("fault-table: {} | {} | {} | {:.2f} s | {:+.2f} s | {} | fault at {:.2f} s\n",
                               nameOf(fault), c.name, hit.result.out.substr(0, hit.result.out.find_first_of(":\n")),
                               hit.wall, hit.wall - clean.wall, treeEqual ? "yes" : "NO", hit.faultAt)
                << std::flush;
    }
  }

  // The tree as built, before any run.
  static std::map<std::string, std::string> treeOfFresh() {
    static const std::map<std::string, std::string> tree = [] {
      test::TempDir fresh{"cw_faults_tree"};
      buildTree(fresh.path());
      return treeOf(fresh.path() + "/chroot");
    }();
    return tree;
  }

  // The paths that the fix leaves as they were (already at their targets, or no backups).
  static int64_t untouched(const std::map<std::string, std::string>& fixed) {
    int64_t n = 0;
    for (const auto& [rel, entry] : treeOfFresh()) n += fixed.count(rel) && withoutSize(fixed.at(rel)) == withoutSize(entry);
    return n;
  }

  // A run its deadline ended left every path as it was or as the fault-free run left it, and
  // (for the fix) none half-changed; cull removed only what the clean run removed.
  static bool partOfTheCleanRun(const Command& c, const std::map<std::string, std::string>& hit,
                                const std::map<std::string, std::string>& clean) {
    bool ok = true;
    const std::map<std::string, std::string> before = treeOfFresh();
    for (const auto& [rel, was] : before) {
      const auto now = hit.find(rel);
      const auto target = clean.find(rel);
      if (now == hit.end()) {
        EXPECT_TRUE(c.name == "cull" && isOldBackup(rel)) << rel << " is gone";
        ok = ok && c.name == "cull" && isOldBackup(rel);
        continue;
      }
      // A directory's size differs by storage: type, owner and mode are compared.
      const bool asBefore = withoutSize(now->second) == withoutSize(was);
      const bool asTarget = target != clean.end() && now->second == target->second;
      EXPECT_TRUE(asBefore || asTarget) << rel << " is " << now->second << ": neither as before (" << was
                                        << ") nor as the fault-free run left it";
      ok = ok && (asBefore || asTarget);
    }
    return ok;
  }

  std::string mount_, root_, shared_;
  int trees_ = 0;
  std::size_t logSeen_ = 0;
  test::TempDir logDir_{"cw_faults_log"};
};

TEST_F(CephFaults, CheckFileAge) { underEveryFault(kCommands[0]); }

TEST_F(CephFaults, Cull) { underEveryFault(kCommands[1]); }

TEST_F(CephFaults, FixingPermissions) { underEveryFault(kCommands[2]); }

TEST_F(CephFaults, SummaryReport) { underEveryFault(kCommands[3]); }

}  // namespace
}  // namespace crate_warden
