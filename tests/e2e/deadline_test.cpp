// SPDX-License-Identifier: MIT
// Runs ended by --timeout: the end is orderly (no action starts, lifted flags go back, no
// temporary file stays, the metrics file records the run, then the line), and the caller has
// its answer even while the kernel holds a thread of the run.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/e2e/flagged_tree.hpp"
#include "tests/support/report_text.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;

constexpr int kStopFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// Lifts every stop flag below root, so that the test's directory can be removed.
void clearFlags(const std::string& root) {
  if (!fs::exists(root)) return;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink() || !(e.is_regular_file() || e.is_directory())) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kStopFlags) != 0) {
      flags &= ~kStopFlags;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
}


std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A deadline that has passed when the run starts ends every subcommand at once: its line, its
// status, the metrics file recording it and no temporary file beside it. (The issue: each run
// printed its line and then hung, with an empty temporary file and no metrics.)
TEST(DeadlineEnd, APassedDeadlineEndsEverySubcommandWithItsLineAndRecord) {
  TempDir dir{"cw_e2e_deadline"}, logDir{"cw_e2e_log"};
  const std::string t = dir.path(), tree = t + "/tree", metrics = t + "/metrics";
  test::makeDirs(tree + "/home/cust_sqlbackup");
  test::writeFile(tree + "/home/cust_sqlbackup/old.bak", "x");
  test::NsOptions ns = test::oneAccountNs(logDir.path(), "/nonexistent");
  struct Case {
    std::string command;
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const std::string timedOut = "UNKNOWN: Timed out after 1ns while starting.\n";
  const std::vector<Case> cases = {
      {"check-file-age", {"-c", tree, "check-file-age", "-a", "1h"}, 3, timedOut},
      {"check-filehandlers", {"check-filehandlers"}, 3, timedOut},
      {"check-min-usage", {"-c", tree, "check-min-usage"}, 3, timedOut},
      {"check-mount",
       {"check-mount", "-m", tree},
       2,
       "CRIT: The mount path '" + tree + "' did not answer within 1ns.\n"},
      {"check-uptime", {"check-uptime", "-t", "24000h"}, 3, timedOut},
      {"checksum", {"checksum", "-c", t + "/c.toml"}, 3, timedOut},
      {"cull", {"-c", tree, "cull", "-a", "1s", "-r", t + "/reports/"}, 3, timedOut},
      {"permissions", {"-c", tree, "permissions", "-r", t + "/perms.report"}, 3, timedOut},
      {"summary-report", {"-c", tree, "summary-report", "-p", t + "/stats.txt"}, 3, timedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string file = metrics + "/" + c.command + ".prom";
    std::vector<std::string> args{"--timeout", "1ns", "--metrics-file", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = test::runBinaryInNamespace(ns, args);
    EXPECT_TRUE(r.exitedWith(c.status)) << test::describe(r);
    EXPECT_EQ(r.out, c.line);
    auto samples = test::metricSamples(test::readFile(file));
    EXPECT_EQ(samples["crate_warden_last_run_status{command=\"" + c.command + "\"}"],
              std::to_string(c.status))
        << test::readFile(file);
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.command + ".prom");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(metrics), expected);
  // Nothing of the runs' own work started: no report, no removal.
  EXPECT_EQ(namesIn(t), (std::vector<std::string>{"metrics", "tree"}));
  EXPECT_TRUE(fs::exists(tree + "/home/cust_sqlbackup/old.bak"));
}

using test::flaggedTree;
using test::FlaggedState;
constexpr int kDirs = test::kFlaggedDirs, kFiles = test::kFlaggedFiles;

// The temporary files of the report named name in dir.
std::vector<std::string> temporariesOf(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& n : namesIn(dir))
    if (n.starts_with("." + name + ".")) out.push_back(n);
  return out;
}

// A cull and a fixing permissions run that their deadline ends while they work leave every
// remaining file immutable and every directory append-only, and no temporary report. (The
// issue: about 8 of 20 directories lost +a and a few files +i, as with kill -9.) Where a
// deadline falls depends on the machine, so the deadline is searched for (halving the range
// between one that came before the actions and one that came after them) until a run ends
// among them: every run must leave the flags as they were, and one of them must have ended
// among the actions.
TEST(DeadlineEnd, CullAndFixingPermissionsPutBackEveryFlagTheyLifted) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int (*done)(const FlaggedState&);  // files acted on
  };
  const int all = kDirs * kFiles;
  const std::vector<Case> cases = {
      {"cull", {"cull", "-a", "720h"}, [](const FlaggedState& s) { return kDirs * kFiles - s.files; }},
      {"permissions", {"permissions", "-r", "REPORT"}, [](const FlaggedState& s) { return s.changedFiles; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool sawMidway = false;
    double early = 10, late = 4000;  // milliseconds
    // Under load a run's pace varies from one to the next: a few more tries than halving needs.
    for (int attempt = 0; attempt < 16 && !sawMidway; ++attempt) {
      const auto ms = static_cast<long>(std::sqrt(early * late));
      const std::string timeout = fmt::format("{}ms", ms);
      SCOPED_TRACE(timeout);
      TempDir dir{"cw_e2e_deadline"}, logDir{"cw_e2e_log"};
      const std::string chroot = dir / "chroot", home = chroot + "/home/cust_sqlbackup";
      flaggedTree(home);
      std::vector<std::string> args{"--timeout", timeout, "-c", chroot};
      for (const auto& a : c.args) args.push_back(a == "REPORT" ? dir / "perms.report" : a);
      RunResult r = test::runBinaryInNamespace(test::oneAccountNs(logDir.path(), "/nonexistent"), args);
      const FlaggedState s = test::flaggedStateOf(home);
      EXPECT_THAT(s.lifted, ::testing::IsEmpty());
      EXPECT_THAT(temporariesOf(dir.path(), "perms.report"), ::testing::IsEmpty());
      const int done = c.done(s);
      if (r.exitedWith(0)) {
        EXPECT_EQ(done, all);
        late = static_cast<double>(ms);
      } else {
        EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
        EXPECT_THAT(r.out, ::testing::StartsWith("UNKNOWN: Timed out after " + timeout + " while "));
        if (done == 0) early = static_cast<double>(ms);
        sawMidway = done > 0 && done < all;
        if (done == all) late = static_cast<double>(ms);
      }
      clearFlags(chroot);
    }
    EXPECT_TRUE(sawMidway) << "no deadline fell among the actions";
  }
}

// SIGTERM (what `systemctl stop` sends) mid-cull and mid-permissions ends the run as its
// deadline would: every remaining file immutable, every directory append-only, no temporary
// report, the metrics file recording the run, and the line naming the signal. (The issue: 16
// directories left without +a, 1-5 files without +i and a temporary report behind, as with
// kill -9.) The signal goes to a run without a deadline, and to the supervising parent of one
// with a deadline, which passes it on; it is sent once the first file has been acted on.
TEST(DeadlineEnd, ATerminationSignalMidwayPutsBackEveryFlag) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string acted;  // the shell test that is true once the first file has been acted on
    int (*done)(const FlaggedState&);
  };
  const int all = kDirs * kFiles;
  const std::vector<Case> cases = {
      {"cull", {"cull", "-a", "720h"}, R"([ ! -e "$f" ])", [](const FlaggedState& s) { return all - s.files; }},
      {"permissions",
       {"permissions", "-r", "REPORT"},
       R"([ -e "$f" ] && [ ! -O "$f" ])",  // no longer root's (a builtin: no process per look)
       [](const FlaggedState& s) { return s.changedFiles; }},
  };
  // The run in the background; SIGTERM once `acted` holds for the file $1 (or the run ended);
  // then its exit status.
  auto killer = [](const std::string& acted) {
    return "f=$1; shift; \"$@\" & p=$!\nuntil " + acted +
           " || ! kill -0 \"$p\" 2>/dev/null; do :; done\n"
           "kill -TERM \"$p\" 2>/dev/null; wait \"$p\"; echo \"exit $?\"";
  };
  for (const bool supervised : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (supervised ? ", supervised" : ""));
      TempDir dir{"cw_e2e_sigterm"}, logDir{"cw_e2e_log"};
      const std::string chroot = dir / "chroot", home = chroot + "/home/cust_sqlbackup";
      flaggedTree(home);
      test::NsOptions ns = test::oneAccountNs(logDir.path(), "/nonexistent");
      ns.exec = {"/bin/sh", "-c", killer(c.acted), "sh", home + "/d00/f000.bak", test::crateWardenBinary()};
      if (supervised) ns.exec.insert(ns.exec.end(), {"--timeout", "60s"});
      const std::string metrics = dir / "run.prom";
      ns.exec.insert(ns.exec.end(), {"--metrics-file", metrics, "-c", chroot});
      for (const auto& a : c.args) ns.exec.push_back(a == "REPORT" ? dir / "perms.report" : a);
      RunResult r = test::runInNamespace(ns);
      EXPECT_EQ(test::metricSamples(test::readFile(metrics))["crate_warden_last_run_status{command=\"" +
                                                              c.args[0] + "\"}"],
                "3");
      const FlaggedState s = test::flaggedStateOf(home);
      EXPECT_THAT(s.lifted, ::testing::IsEmpty());
      EXPECT_THAT(temporariesOf(dir.path(), "perms.report"), ::testing::IsEmpty());
      EXPECT_THAT(r.out, ::testing::MatchesRegex("UNKNOWN: Stopped by SIGTERM while [^\n]*\\.\nexit 3\n"))
          << test::describe(r);
      const int done = c.done(s);
      EXPECT_GT(done, 0);
      EXPECT_LT(done, all);
      clearFlags(chroot);
    }
  }
}

// Polls done() every 5 ms for at most `limit`; its last answer.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A report being written when the deadline comes, on storage that holds every request: the
// caller has its answer while the run is held. The run is not killed (SIGKILL would not free
// it, and it would die without removing its temporary file when the storage answers): once the
// storage answers it removes the temporary file and ends, and it writes nothing more to the
// caller, whether the caller's streams are relayed by the supervising parent (pipes) or were
// handed to the run as they are (a file).
TEST(DeadlineEnd, AReportHeldAtTheDeadlineLeavesNoTemporaryFile) {
  if (std::string why = test::SlowFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir{"cw_e2e_held_report"}, backing{"cw_e2e_slow_backing"}, mnt{"cw_e2e_slow_mnt"},
      logDir{"cw_e2e_log"};
  const std::string t = dir.path(), tree = t + "/tree", m = mnt.path();
  test::makeDirs(tree + "/home/cust_sqlbackup");
  test::writeFile(tree + "/home/cust_sqlbackup/old.bak", "x");
  test::makeDirs(backing / "reports");
  const std::string reports = backing / "reports";
  test::NsOptions ns = test::oneAccountNs(logDir.path(), "/nonexistent");
  test::runInNamespace(ns, [&] {
    struct Case {
      std::string name;
      bool toFile;  // the caller's streams are a file, else pipes
    };
    for (const Case& c : {Case{"pipes", false}, Case{"file", true}}) {
      SCOPED_TRACE(c.name);
      test::SlowFsOptions o;
      o.backing = backing.path();
      o.mountpoint = m;
      o.latency = "100ms";  // the report's temporary file is seen before its first write
      std::string why;
      auto slow = test::SlowFs::mount(o, &why);
      ASSERT_NE(slow, nullptr) << why;
      const std::string report = "stats-" + c.name + ".txt";
      const std::string outFile = t + "/out-" + c.name;
      std::vector<std::string> argv{
          test::crateWardenBinary(), "--timeout", "6s", "-c", tree, "summary-report", "-p",
          m + "/reports/" + report};
      if (c.toFile) {
        argv.insert(argv.begin(),
                    {"/bin/sh", "-c", R"(out=$1; shift; "$@" >"$out" 2>&1; echo "exit $?")", "sh", outFile});
      }
      test::RunOptions ro;
      ro.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
      ro.timeout = std::chrono::seconds(30);
      RunResult r;
      std::thread caller([&] { r = test::runProgram(argv, ro); });
      // Held while its temporary file exists and before the deadline: the write waits.
      const bool sawTemporary =
          within(std::chrono::seconds(20), [&] { return !temporariesOf(reports, report).empty(); });
      slow->hold();
      caller.join();
      ASSERT_TRUE(sawTemporary) << test::describe(r);
      const std::string answered = c.toFile ? test::readFile(outFile) : "";
      const std::string line =
          "UNKNOWN: Timed out after 6s while writing the report '" + argv.back() + "'.\n";
      if (c.toFile) {
        EXPECT_EQ(r.out, "exit 3\n") << test::describe(r);
        EXPECT_EQ(answered, line);
      } else {
        EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.err, "");
      }
      // The answer came while the storage holds the run and its temporary file.
      EXPECT_THAT(test::statesOfRunsNaming(report), ::testing::Not(::testing::IsEmpty()));
      EXPECT_EQ(temporariesOf(reports, report).size(), 1u);
      slow->resume();
      EXPECT_TRUE(within(std::chrono::seconds(10),
                         [&] {
                           return temporariesOf(reports, report).empty() &&
                                  test::statesOfRunsNaming(report).find_first_not_of('Z') == std::string::npos;
                         }))
          << "states " << test::statesOfRunsNaming(report) << ", " << ::testing::PrintToString(namesIn(reports));
      EXPECT_FALSE(fs::exists(reports + "/" + report));
      if (c.toFile) {
        EXPECT_EQ(test::readFile(outFile), answered);
      }
      slow.reset();
    }
  });
}

// slowfs's hold switch takes each request and never answers it, even after SIGKILL: the run's
// process cannot end while its thread waits, as on CephFS with its metadata server stopped. The
// caller still has the line and the exit status, while the mount holds the run.
TEST(DeadlineEnd, TheCallerHasItsAnswerWhileTheKernelHoldsTheRun) {
  if (std::string why = test::SlowFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir backing{"cw_e2e_slow_backing"}, mnt{"cw_e2e_slow_mnt"}, logDir{"cw_e2e_log"};
  test::makeDirs(backing / "home/cust_sqlbackup");
  test::writeFile(backing / "home/cust_sqlbackup/old.bak", "x");
  const std::string m = mnt.path();
  test::NsOptions ns;
  ns.binds.push_back({logDir.path(), "/var/log"});
  test::runInNamespace(ns, [&] {
    test::SlowFsOptions o;
    o.backing = backing.path();
    o.mountpoint = m;
    std::string why;
    auto slow = test::SlowFs::mount(o, &why);
    ASSERT_NE(slow, nullptr) << why;
    struct Case {
      std::vector<std::string> args;
      int exit;
      std::string out;
    };
    const std::vector<Case> cases = {
        {{"--timeout", "2s", "check-mount", "-m", m},
         2,
         "CRIT: The mount path '" + m + "' did not answer within 2s.\n"},
        {{"--timeout", "2s", "-c", m + "/home", "check-file-age", "-a", "1h"},
         3,
         "UNKNOWN: Timed out after 2s while reaching the tree '" + m + "/home'.\n"},
    };
    slow->hold();
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      std::vector<std::string> argv{test::crateWardenBinary()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      test::RunOptions ro;
      ro.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
      ro.timeout = std::chrono::seconds(20);
      RunResult r = test::runProgram(argv, ro);
      EXPECT_TRUE(r.exitedWith(c.exit)) << test::describe(r);
      EXPECT_EQ(r.out, c.out);
      // The answer came while the run is still held (alive, whatever state the kernel shows for
      // the waiting thread: a sanitizer's signal handling changes it): the mount has not been
      // resumed.
      const std::string states = test::statesOfRunsNaming(m);
      EXPECT_NE(states.find_first_not_of('Z'), std::string::npos) << "states: " << states;
    }
    slow.reset();  // resumes the mount: the held runs end
  });
}

// SIGTERM to the process that the caller started reaches the run, which ends in order, as at
// its deadline, while the storage stalls: its line names the signal.
TEST(DeadlineEnd, ATerminationSignalReachesTheRun) {
  if (std::string why = test::SlowFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir backing{"cw_e2e_slow_backing"}, mnt{"cw_e2e_slow_mnt"}, logDir{"cw_e2e_log"};
  test::makeDirs(backing / "home");
  const std::string m = mnt.path();
  test::NsOptions ns;
  ns.binds.push_back({logDir.path(), "/var/log"});
  test::runInNamespace(ns, [&] {
    test::SlowFsOptions o;
    o.backing = backing.path();
    o.mountpoint = m;
    std::string why;
    auto slow = test::SlowFs::mount(o, &why);
    ASSERT_NE(slow, nullptr) << why;
    slow->stall();
    // The run's parent and its child; SIGTERM to the parent; then whether the child is still there.
    const std::string script = R"(
"$0" --timeout 60s -c "$1" check-file-age -a 1h & parent=$!
child=
while [ -z "$child" ]; do
  sleep 0.1
  child=$(grep -l "^PPid:[[:space:]]*$parent\$" /proc/[0-9]*/status 2>/dev/null | head -n 1 | cut -d/ -f3)
done
sleep 0.3
kill -TERM "$parent"
wait "$parent"
echo "parent $?"
# The child has ended too, or ends at once (under a sanitizer its end can outlast the parent's).
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do [ -d "/proc/$child" ] && sleep 0.1; done
if [ -d "/proc/$child" ]; then echo "child left"; else echo "child gone"; fi
)";
    test::RunOptions ro;
    ro.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    ro.timeout = std::chrono::seconds(20);
    RunResult r = test::runProgram({"/bin/sh", "-c", script, test::crateWardenBinary(), m}, ro);
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_EQ(r.out, "UNKNOWN: Stopped by SIGTERM while reaching the tree '" + m + "'.\nparent 3\nchild gone\n");
  });
}

// A caller that does not read: its standard output is a pipe that is already full. The
// supervising parent's write of the line cannot go through, and must not hold it past its
// deadline (the grace after it), with SIGTERM too: it ends with the run's status and says on
// standard error that the line was lost. (The issue: its write restarted after every signal,
// so only SIGKILL ended it.)
TEST(DeadlineEnd, AFullCallerPipeHoldsTheParentNoLongerThanItsDeadline) {
  for (const bool term : {false, true}) {
    SCOPED_TRACE(term ? "SIGTERM" : "deadline");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    while (::write(out[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(out[1], F_SETFL, 0);  // the run's writes block, as on any full pipe
    TempDir errDir{"cw_e2e_full_pipe"};
    const std::string errFile = errDir / "err";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, STDERR_FILENO);
      const std::string bin = test::crateWardenBinary();
      const char* env[] = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
      ::execle(bin.c_str(), bin.c_str(), "--timeout", "1s", "check-uptime", "-t", "24000h", nullptr, env);
      ::_exit(127);
    }
    if (term) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(pid, SIGTERM);
    }
    int wstatus = 0;
    const bool ended = within(std::chrono::seconds(10), [&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
    }
    ::close(out[0]);
    ::close(out[1]);
    ASSERT_TRUE(ended) << "the parent waited on the full pipe";
    ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);  // the run had answered OK
    EXPECT_THAT(test::readFile(errFile), ::testing::HasSubstr("Could not write the result line"));
  }
}

}  // namespace
}  // namespace crate_warden
