// SPDX-License-Identifier: MIT
// Trees that change under the binary's feet. The race tests of cull and permissions (tests/e2e:
// a swapper thread replaces files and directories with links to a canary while the binary
// removes or fixes) run here again, several times, while other processes load both cores; and
// the read-only operations run while a customer keeps swapping, removing and replacing objects.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/hostile/scene.hpp"

namespace crate_warden::hostile {
namespace {

using ::testing::StartsWith;

// Processes that keep the machine busy until destroyed: one spinning per core, and one making
// and removing files, so the binary's threads are preempted at unlucky moments.
class Load {
 public:
  Load() {
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i <= cores; ++i) start(i == cores);
  }
  ~Load() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  void start(bool files) {
    pid_t p = ::fork();
    if (p == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (files) {
        const std::string d = dir_.path();
        for (unsigned i = 0;; ++i) {
          const std::string f = fmt::format("{}/f{}", d, i % 1000);
          FILE* out = std::fopen(f.c_str(), "w");
          if (out != nullptr) std::fclose(out);
          if (i % 2) ::unlink(f.c_str());
        }
      }
      volatile unsigned long n = 0;
      for (;;) n = n + 1;
    }
    if (p > 0) pids_.push_back(p);
  }

  test::TempDir dir_{"cw_hostile_load"};
  std::vector<pid_t> pids_;
};

int repeats() {
  const char* v = std::getenv("CW_HOSTILE_REPEAT");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 3;
}

TEST(HostileRace, BinaryRaceTestsRepeatedUnderLoad) {
  const std::string e2e = std::string(CW_BINARY_DIR) + "/tests/e2e/e2e_test";
  Load load;
  test::RunOptions o({}, true);
  o.timeout = std::chrono::seconds(270);
  auto r = test::runProgram(
      {e2e, "--gtest_filter=Cull.SwapsForLinksNeverReachTheCanary:Perms.SwapsForLinksNeverReachTheCanaries",
       fmt::format("--gtest_repeat={}", repeats()), "--gtest_brief=1"},
      o);
  EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

// While the read-only operations run, a customer keeps replacing directories with links to the
// canary and to "/", files with directories, and removing and restoring files. Objects that vanish
// are no errors for check-file-age, cull and permissions, and the summary does not count them.
TEST(HostileRace, ReadOnlyRunsWhileTheTreeChanges) {
  constexpr int kDirs = 30, kFiles = 30;
  Scene s;
  s.run([&] {
    for (int f = 0; f < 10; ++f) {
      freshFile(fmt::format("{}/stable/new{}.bak", s.home, f));
      oldFile(fmt::format("{}/stable/old{}.bak", s.home, f));
    }
    for (int d = 0; d < kDirs; ++d) {
      for (int f = 0; f < kFiles; ++f) oldFile(fmt::format("{}/churn/d{}/f{}.bak", s.home, d, f));
    }
    std::atomic<bool> stop{false};
    std::atomic<long> changes{0};
    std::thread customer([&] {
      for (unsigned i = 0; !stop.load(); ++i) {
        const std::string d = fmt::format("{}/churn/d{}", s.home, i % kDirs);
        const std::string aside = d + ".aside";
        if (::rename(d.c_str(), aside.c_str()) == 0) {
          if (::symlink(i % 2 ? s.canary.c_str() : "/", d.c_str()) == 0) {
            std::this_thread::yield();
            ::unlink(d.c_str());
          }
          ::rename(aside.c_str(), d.c_str());
          ++changes;
        }
        const std::string f = fmt::format("{}/churn/d{}/f{}.bak", s.home, (i * 7 + 3) % kDirs, i % kFiles);
        if (::rename(f.c_str(), (f + ".aside").c_str()) == 0) {
          if (::mkdir(f.c_str(), 0755) == 0) {
            std::this_thread::yield();
            ::rmdir(f.c_str());
          }
          ::rename((f + ".aside").c_str(), f.c_str());
          ++changes;
        }
      }
    });
    const std::string stats = s.reports + "/stats.txt";
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const long before = changes.load();
      auto age = s.tool({"check-file-age", "-a", "24h"});
      EXPECT_TRUE(age.exitedWith(0)) << test::describe(age);
      EXPECT_EQ(age.out, fmt::format("OK: 10 files under '{}' are newer than '24h0m0s'.\n", s.root));

      auto check = s.tool({"cull", "-a", "720h", "-k"});
      EXPECT_TRUE(check.exitedWith(1)) << test::describe(check);
      EXPECT_THAT(check.out, StartsWith("WARN: There are "));

      auto perms = s.tool({"permissions", "-k", "-r", s.reports + "/perms.report"});
      EXPECT_TRUE(perms.exitedWith(2)) << test::describe(perms);

      ::unlink(stats.c_str());
      auto summary = s.tool({"summary-report", "--quiet", "--filepath", stats});
      EXPECT_TRUE(summary.exitedWith(0)) << test::describe(summary);
      if (summary.exitedWith(0)) {
        EXPECT_NE(summaryTotals(test::readFile(stats)).first, -1);
      }
      EXPECT_GT(changes.load(), before) << "the tree changed during the round";
    }
    stop = true;
    customer.join();
    for (int f = 0; f < 10; ++f) EXPECT_TRUE(exists(fmt::format("{}/stable/old{}.bak", s.home, f)));
  });
}

// A customer reorganises folders while the summary counts them: directories move to other
// parents and back, and whole subtrees are renamed away for a moment. Whatever vanished under
// the walk is not counted; every run succeeds with a report.
TEST(HostileRace, SummarySucceedsWhileACustomerMovesFolders) {
  constexpr int kDirs = 40, kFiles = 20;
  Scene s;
  s.run([&] {
    for (int d = 0; d < kDirs; ++d) {
      for (int f = 0; f < kFiles; ++f) freshFile(fmt::format("{}/moving/d{}/sub/f{}.bak", s.home, d, f));
    }
    ::mkdir((s.home + "/elsewhere").c_str(), 0755);
    std::atomic<bool> stop{false};
    std::atomic<long> moves{0};
    std::thread customer([&] {
      for (unsigned i = 0; !stop.load(); ++i) {
        const std::string d = fmt::format("{}/moving/d{}", s.home, i % kDirs);
        const std::string there = fmt::format("{}/elsewhere/d{}", s.home, i % kDirs);
        if (::rename(d.c_str(), there.c_str()) == 0) {
          std::this_thread::yield();
          ::rename((there + "/sub").c_str(), (there + "/sub2").c_str());
          ::rename((there + "/sub2").c_str(), (there + "/sub").c_str());
          ::rename(there.c_str(), d.c_str());
          ++moves;
        }
      }
    });
    const std::string stats = s.reports + "/stats.txt";
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(run);
      ::unlink(stats.c_str());
      auto summary = s.tool({"summary-report", "--quiet", "--filepath", stats});
      if (!summary.exitedWith(0)) {
        ADD_FAILURE() << test::describe(summary);
        continue;
      }
      const auto [dirs, files] = summaryTotals(test::readFile(stats));
      EXPECT_GT(dirs, 0);
      EXPECT_GT(files, 0);
    }
    stop = true;
    customer.join();
    EXPECT_GT(moves.load(), 0) << "the tree changed during the runs";
  });
}

}  // namespace
}  // namespace crate_warden::hostile
