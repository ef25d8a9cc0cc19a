// SPDX-License-Identifier: MIT
// Removals and fixes that the storage holds across the deadline: the caller has its answer at
// the deadline, and once the storage answers the held run finishes what it had in flight (each
// fix with all its steps: owner, group and mode), says in the log how many completed after the
// deadline, and writes the metrics file again with the final count. (The issue: the process
// died with the fixes under way, leaving paths with their owner at target and their mode not,
// and the log and the metrics file counted fewer than were done.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int64_t figure(const std::string& path, const std::string& name) {
  if (!fs::exists(path)) return -1;
  std::smatch m;
  const std::string text = test::readFile(path);
  if (!std::regex_search(text, m, std::regex("\ncrate_warden_" + name + R"(\{[^}]*\} (\d+)\n)"))) return -1;
  return std::stoll(m[1]);
}

constexpr int kFiles = 400;

TEST(HeldActions, FinishAfterTheDeadlineAndAreCounted) {
  if (std::string why = test::SlowFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string command;
    std::vector<std::string> args;  // after the chroot
    std::string figure, late;
    std::string latency;  // so that the test holds the mount mid-way through the changes
  };
  const std::vector<Case> cases = {
      {"cull", {"cull", "-a", "720h"}, "removed_files", "removals in flight at the deadline completed afterwards", "2ms"},
      {"permissions",
       {"permissions", "-r", "{out}/perms.report"},
       "fixed_paths",
       "fixes in flight at the deadline completed afterwards",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir backing{"cw_e2e_held_backing"}, mnt{"cw_e2e_held_mnt"}, out{"cw_e2e_held_out"}, logDir{"cw_e2e_log"};
    const std::string home = backing / "home/cust_sqlbackup";
    test::makeDirs(home);
    for (int i = 0; i < kFiles; ++i) {
      const std::string f = fmt::format("{}/db_{}.bak", home, i);
      test::writeFile(f, "x", 0644);
      const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
    }
    test::NsOptions ns = test::oneAccountNs(logDir.path(), "/nonexistent");
    test::runInNamespace(ns, [&] {
      test::SlowFsOptions o;
      o.backing = backing.path();
      o.mountpoint = mnt.path();
      o.latency = c.latency;
      std::string why;
      auto slow = test::SlowFs::mount(o, &why);
      ASSERT_NE(slow, nullptr) << why;
      std::vector<std::string> argv{test::crateWardenBinary(), "--timeout", "3s",  "--metrics-file",
                                    out / "run.prom",           "-c",        mnt.path()};
      for (const auto& a : c.args) argv.push_back(std::regex_replace(a, std::regex("\\{out\\}"), out.path()));
      test::RunOptions ro;
      ro.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
      ro.timeout = std::chrono::seconds(30);
      // What the run did so far, read from the backing directory (not through the mount).
      // The fix counts the home directory too.
      auto done = [&] {
        struct ::stat h {};
        int n = c.command == "permissions" && ::lstat(home.c_str(), &h) == 0 && h.st_uid == 4000;
        for (int i = 0; i < kFiles; ++i) {
          struct ::stat st {};
          const std::string f = fmt::format("{}/db_{}.bak", home, i);
          if (c.command == "cull") {
            n += ::lstat(f.c_str(), &st) != 0;
          } else {
            n += ::lstat(f.c_str(), &st) == 0 && st.st_uid == 4000;
          }
        }
        return n;
      };
      RunResult r;
      const auto start = std::chrono::steady_clock::now();
      std::thread caller([&] { r = test::runProgram(argv, ro); });
      const bool began = within(std::chrono::seconds(10), [&] { return done() > 0; });
      slow->hold();
      if (!began) slow->resume();
      caller.join();
      ASSERT_TRUE(began) << "the run never began: " << test::describe(r);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
      EXPECT_THAT(r.out, ::testing::StartsWith("UNKNOWN: Timed out after 3s while "));
      EXPECT_LT(wall, 4.0);
      slow->resume();
      ASSERT_TRUE(within(std::chrono::seconds(20),
                         [&] { return test::statesOfRunsNaming(mnt.path()).find_first_not_of('Z') == std::string::npos; }))
          << test::statesOfRunsNaming(mnt.path());
      const int did = done();
      EXPECT_GT(did, 0);
      EXPECT_LT(did, kFiles) << "the deadline fell after the run's end";
      EXPECT_EQ(figure(out / "run.prom", c.figure), did);
      const std::string log = test::readFile(logDir / "cratewarden/cratewarden.log");
      EXPECT_THAT(log, ::testing::HasSubstr(c.late)) << log;
      // Every file as it was or fully fixed: owner, group and mode.
      for (int i = 0; i < kFiles && c.command == "permissions"; ++i) {
        struct ::stat st {};
        const std::string f = fmt::format("{}/db_{}.bak", home, i);
        ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
        const bool before = st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0644;
        const bool fixed = st.st_uid == 4000 && st.st_gid == 4000 && (st.st_mode & 07777) == 0660;
        EXPECT_TRUE(before || fixed) << f << " is " << st.st_uid << ":" << st.st_gid << " "
                                     << fmt::format("{:o}", st.st_mode & 07777);
      }
      slow.reset();
    });
  }
}

}  // namespace
}  // namespace crate_warden
