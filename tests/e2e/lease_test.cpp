// SPDX-License-Identifier: MIT
// Runs that know about each other: a run takes a lease on its tree and job before it touches
// the tree, so storage that holds one run is not entered by the next, and cull and permissions
// never lift and put back the same flags at once.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/flagged_tree.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

using test::RunResult;
using test::TempDir;

// The crate_warden processes left on the mount m for one job: its command line holds m as the
// tree (-c m) followed by the job's word.
int heldRuns(const std::string& m, const std::string& job) {
  const std::string states = test::statesOfRunsNaming(m + std::string(1, '\0') + job + std::string(1, '\0'));
  int n = 0;
  for (char c : states) n += c != 'Z';
  return n;
}

// Runs fn(m, slow) in a private mount namespace with slowfs mounted at m over a tree of one
// account with one backup named backup, the mount holding every request (hold mode), and the
// log directory bound over /var/log.
void onHeldStorage(const std::string& backup,
                   const std::function<void(const std::string&, test::SlowFs&)>& fn) {
  TempDir backing{"cw_e2e_slow_backing"}, mnt{"cw_e2e_slow_mnt"}, logDir{"cw_e2e_log"};
  test::makeDirs(backing / "home/cust_sqlbackup");
  test::writeFile(backing / ("home/cust_sqlbackup/" + backup), "x");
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
    slow->hold();
    fn(m, *slow);
    slow.reset();  // resumes the mount: the held runs end
  });
}

// Storage that takes every request and never answers, as ceph-fuse does with its metadata
// server stopped: runs of three jobs keep coming, faster than their deadline. Each caller has
// its answer by its deadline, and however many runs came, the storage holds one run of the
// check and one of cull and permissions together (which share their lease): the first of each
// entered the storage; the checks after it answer, naming it, once it has held the lease for their deadline;
// the culls and permissions runs after it wait for it until their deadline.
TEST(Lease, HeldStorageHoldsOneRunPerJob) {
  if (std::string why = test::SlowFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir{"cw_e2e_lease"};
  onHeldStorage("old.bak", [&](const std::string& m, test::SlowFs&) {
    const std::vector<std::vector<std::string>> jobs = {
        {"check-file-age", "-a", "1h"}, {"cull", "-a", "720h"}, {"permissions", "-r", dir / "perms.report"}};
    constexpr int kRuns = 30;
    std::vector<RunResult> results(kRuns);
    std::vector<std::thread> callers;
    for (int i = 0; i < kRuns; ++i) {
      std::vector<std::string> argv{test::crateWardenBinary(), "--timeout", "1s", "-c", m};
      argv.insert(argv.end(), jobs[i % 3].begin(), jobs[i % 3].end());
      test::RunOptions ro;
      ro.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
      ro.timeout = std::chrono::seconds(4);  // the deadline and the parent's grace, with room
      callers.emplace_back([&results, i, argv, ro] { results[i] = test::runProgram(argv, ro); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& c : callers) c.join();
    const std::string tree = std::regex_replace(m, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    // The first run of each stalls at its first access to the tree.
    const std::regex held("UNKNOWN: Timed out after 1s while reaching the tree '" + tree + "'\\.\n");
    const std::regex busy(
        "UNKNOWN: The previous check-file-age of '" + tree +
        "' \\(pid [0-9]+\\) has not ended after [0-9]+s: its storage may not be answering\\.\n");
    const std::regex waited("UNKNOWN: Timed out after 1s while waiting for the (cull|permissions) of '" +
                            tree + "' \\(pid [0-9]+\\) that has run for [0-9]+s to end\\.\n");
    int entered[2] = {0, 0};
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE(::testing::PrintToString(jobs[i % 3]) + " #" + std::to_string(i));
      const RunResult& r = results[i];
      EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
      const bool first = std::regex_match(r.out, held);
      entered[i % 3 == 0 ? 0 : 1] += first;
      EXPECT_TRUE(first || std::regex_match(r.out, i % 3 == 0 ? busy : waited)) << r.out;
    }
    EXPECT_EQ(entered[0], 1);
    EXPECT_EQ(entered[1], 1);
    // The runs that waited end by themselves at their deadline (under a sanitizer their end can
    // outlast the parent's answer a little); the held ones stay until the storage answers.
    auto settled = [&] {
      return heldRuns(m, "check-file-age") <= 1 && heldRuns(m, "cull") + heldRuns(m, "permissions") <= 1;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!settled() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(heldRuns(m, "check-file-age"), 1);
    EXPECT_EQ(heldRuns(m, "cull") + heldRuns(m, "permissions"), 1);
  });
}

// Two monitoring services that check one tree at the same moment (an Icinga2 host with a warning
// and a critical service of one check): the later waits for the earlier, which is within the
// time a run is given, and both answer from the tree. Storage that answers after a pause makes
// the overlap certain.
TEST(Lease, AChecksTwinWaitsForAYoungHolder) {
  if (std::string why = test::SlowFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
  onHeldStorage("new.bak", [&](const std::string& m, test::SlowFs& slow) {
    // With and without a deadline: a check without one waits for a young holder too.
    const std::vector<std::vector<std::string>> twins = {{"--timeout", "20s"}, {}};
    for (const auto& timeout : twins) {
      SCOPED_TRACE(::testing::PrintToString(timeout));
      std::vector<std::string> argv{test::crateWardenBinary()};
      argv.insert(argv.end(), timeout.begin(), timeout.end());
      argv.insert(argv.end(), {"-c", m, "check-file-age", "-a", "1h"});
      test::RunOptions ro;
      ro.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
      ro.timeout = std::chrono::seconds(30);
      RunResult first, second;
      std::thread a([&] { first = test::runProgram(argv, ro); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::thread b([&] { second = test::runProgram(argv, ro); });
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      slow.resume();
      a.join();
      b.join();
      const std::string ok = "OK: 1 files under '" + m + "' are newer than '1h0m0s'.\n";
      EXPECT_TRUE(first.exitedWith(0)) << test::describe(first);
      EXPECT_EQ(first.out, ok);
      EXPECT_TRUE(second.exitedWith(0)) << test::describe(second);
      EXPECT_EQ(second.out, ok);
      slow.hold();
    }
    slow.resume();
  });
}

// Two culls, and a cull beside a fixing permissions run, on one tree of immutable backups in
// append-only directories: the later run waits for the earlier, each ends OK, no old file is
// left and nothing is left lifted. (Without the lease one run lifted flags the other had just
// put back: spurious failures, and old files left.)
TEST(Lease, OverlappingCullsAndPermissionsEachFinish) {
  struct Case {
    std::string name;
    std::vector<std::string> second;
  };
  const std::vector<Case> cases = {{"two culls", {"cull", "-a", "720h"}},
                                   {"cull beside permissions", {"permissions", "-r", "REPORT"}}};
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(c.name + " #" + std::to_string(round));
      TempDir dir{"cw_e2e_lease"}, logDir{"cw_e2e_log"};
      const std::string chroot = dir / "chroot", home = chroot + "/home/cust_sqlbackup";
      test::flaggedTree(home);
      const test::NsOptions ns = test::oneAccountNs(logDir.path(), "/nonexistent");
      std::vector<std::string> first{"-c", chroot, "cull", "-a", "720h"}, second{"-c", chroot};
      for (const auto& a : c.second) second.push_back(a == "REPORT" ? dir / "perms.report" : a);
      RunResult a, b;
      std::thread t([&] { a = test::runBinaryInNamespace(ns, first); });
      b = test::runBinaryInNamespace(ns, second);
      t.join();
      EXPECT_TRUE(a.exitedWith(0)) << test::describe(a);
      EXPECT_TRUE(b.exitedWith(0)) << test::describe(b);
      const test::FlaggedState s = test::flaggedStateOf(home);
      EXPECT_EQ(s.files, 0);
      EXPECT_THAT(s.lifted, ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace crate_warden
