// SPDX-License-Identifier: MIT
// Customers reorganising their folders while the runs go on: directories moved to another
// parent and back, and two directories exchanged in one step (renameat2 RENAME_EXCHANGE). An
// object moved, exchanged or replaced since the walk has changed: it is skipped, never an error,
// so the runs answer as for a quiet tree and never UNKNOWN. cull says how many files it skipped.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>  // system
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/hostile/scene.hpp"
#include "tests/support/report_text.hpp"

namespace crate_warden::hostile {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kDirs = 16, kFiles = 40;

std::string dirOf(const Scene& s, int d) { return fmt::format("{}/moving/d{:02}", s.home, d); }

void oldTree(const Scene& s) {
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFiles; ++f) oldFile(fmt::format("{}/sub/f{:02}.bak", dirOf(s, d), f));
  }
  ::mkdir((s.home + "/elsewhere").c_str(), 0755);
}

// The customer: moves a folder to another parent and back, and exchanges two folders, until
// stopped.
class Customer {
 public:
  explicit Customer(const Scene& s)
      : thread_([this, &s] {
          for (unsigned i = 0; !stop_.load(); ++i) {
            const std::string a = dirOf(s, static_cast<int>(i % kDirs));
            const std::string b = dirOf(s, static_cast<int>((i * 7 + 3) % kDirs));
            const std::string there = fmt::format("{}/elsewhere/d{}", s.home, i % kDirs);
            if (::rename(a.c_str(), there.c_str()) == 0) {
              std::this_thread::yield();
              ::rename(there.c_str(), a.c_str());
              ++changes_;
            }
            if (a != b && ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
              ++changes_;
          }
        }) {}
  ~Customer() { stopNow(); }
  void stopNow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long changes() const { return changes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> changes_{0};
  std::thread thread_;
};


// The read-only runs and a fixing permissions run answer as for a quiet tree. (The issue: 4
// UNKNOWN, EXDEV, in 780 read-only runs. A race is rare: the rounds are many and short.)
TEST(HostileMoves, ChecksAndFixesWhileCustomersMoveAndExchangeFolders) {
  constexpr int kRounds = 100;
  Scene s;
  s.run([&] {
    oldTree(s);
    Customer customer(s);
    const std::string report = s.reports + "/perms.report";
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      auto age = s.tool({"check-file-age", "-a", "24h"});
      EXPECT_TRUE(age.exitedWith(2)) << test::describe(age);
      auto check = s.tool({"cull", "-a", "720h", "-k"});
      EXPECT_TRUE(check.exitedWith(1)) << test::describe(check);
      auto permsCheck = s.tool({"permissions", "-k", "-r", report});
      EXPECT_TRUE(permsCheck.exitedWith(0) || permsCheck.exitedWith(2)) << test::describe(permsCheck);
      // Directories made append-only and files immutable: each fix lifts the flags first.
      auto fix = s.tool({"permissions", "-I", "1ns", "-a", "1ns", "-r", report});
      EXPECT_TRUE(fix.exitedWith(0)) << test::describe(fix);
      // Back to root's and without flags, so the customer can move folders again and the next
      // round has everything to fix again. (These meet the customer's moves too; what they miss
      // stays fixed.)
      (void)::system(
          fmt::format("chattr -R -i -a '{0}' 2>/dev/null; chown -R 0:0 '{0}/moving' 2>/dev/null", s.home)
              .c_str());
    }
    EXPECT_GT(customer.changes(), 0) << "the tree changed during the runs";
  });
}

// cull removes what stayed in place, skips what moved, and says how many it skipped in its log
// and in the metrics file. (The issue: runs ended OK with thousands of old files skipped and no
// count anywhere.)
TEST(HostileMoves, CullCountsTheFilesThatChangedDuringTheRun) {
  constexpr int kRounds = 8;
  Scene s;
  s.run([&] {
    long skippedTotal = 0;
    const std::string metrics = s.reports + "/cull.prom";
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      oldTree(s);
      Customer customer(s);
      auto r = s.tool({"--metrics-file", metrics, "cull", "-a", "720h"});
      customer.stopNow();
      EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
      auto samples = test::metricSamples(test::readFile(metrics));
      const std::string figure = samples["crate_warden_skipped_changed_files{command=\"cull\"}"];
      ASSERT_FALSE(figure.empty()) << test::readFile(metrics);
      const long skipped = std::stol(figure);
      const std::string line =
          fmt::format("ops.Cull: Skipped {} files that changed during the run.", skipped);
      if (skipped > 0) {
        EXPECT_THAT(s.log(), HasSubstr(line));
      } else {
        EXPECT_THAT(s.log(), Not(HasSubstr(line)));
      }
      skippedTotal += skipped;
    }
    EXPECT_GT(skippedTotal, 0) << "no run met a moved folder";
  });
}

}  // namespace
}  // namespace crate_warden::hostile
