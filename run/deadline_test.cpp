// SPDX-License-Identifier: MIT
#include "run/deadline.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden::run {
namespace {

using namespace std::chrono_literals;

void say(std::string_view text) {
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, text.data(), text.size());
}

// A run whose thread blocks for good, ended by its deadline in a child process.
test::RunResult blockedRun(const std::function<void()>& setUp) {
  test::NsOptions o;
  o.mountNs = false;
  o.allowExit = true;
  o.run.timeout = 10s;
  return test::runInNamespace(o, [&] {
    setUp();
    for (;;) ::pause();
  });
}

TEST(Deadline, HooksRunNewestFirstThenTheLineWithThePhase) {
  auto r = blockedRun([] {
    setPhase("walking '/data/a|b'");
    static DeadlineHook first([] { say("first registered\n"); });
    static DeadlineHook second([] { say("second registered\n"); });
    {
      DeadlineHook gone([] { say("unregistered\n"); });
    }
    armDeadline(50ms, StatUnknown, [](const std::string& phase) {
      return fmt::format("Timed out after 50ms while {}.", resultText(phase));
    });
  });
  EXPECT_TRUE(r.exitedWith(StatUnknown)) << test::describe(r);
  EXPECT_EQ(
      r.out,
      "second registered\nfirst registered\nUNKNOWN: Timed out after 50ms while walking '/data/a¦b'.\n");
}

// A hook stuck on hung storage has kHookGrace; the line goes out regardless.
TEST(Deadline, AHookThatNeverReturnsDoesNotHoldTheLineBack) {
  auto r = blockedRun([] {
    static DeadlineHook stuck([] {
      for (;;) ::pause();
    });
    armDeadline(10ms, StatCrit, [](const std::string&) { return std::string("The mount did not answer."); });
  });
  EXPECT_TRUE(r.exitedWith(StatCrit)) << test::describe(r);
  EXPECT_EQ(r.out, "CRIT: The mount did not answer.\n");
}

// At the deadline the end waits for the action under way (which puts back what it lifted when
// it sees the run stopped), and a Return that comes after the deadline writes nothing.
TEST(Deadline, TheEndWaitsForTheActionInFlightAndALateReturnWritesNothing) {
  test::NsOptions o;
  o.mountNs = false;
  o.allowExit = true;
  o.run.timeout = 10s;
  auto r = test::runInNamespace(o, [] {
    std::atomic<bool> counted{false};
    std::thread([&counted] {
      InFlight action;
      counted = true;
      while (!action.refused()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      say("flags put back\n");
    }).detach();
    while (!counted) std::this_thread::sleep_for(1ms);
    armDeadline(20ms, StatUnknown, [](const std::string&) { return std::string("Timed out."); });
    while (!stopped()) std::this_thread::sleep_for(1ms);
    Return(StatOK, "finished late");
  });
  EXPECT_TRUE(r.exitedWith(StatUnknown)) << test::describe(r);
  EXPECT_EQ(r.out, "flags put back\nUNKNOWN: Timed out.\n");
}

// The run that ends first writes the only line.
TEST(Deadline, ARunThatEndsFirstKeepsItsLine) {
  test::NsOptions o;
  o.mountNs = false;
  o.allowExit = true;
  auto r = test::runInNamespace(o, [] {
    armDeadline(20ms, StatUnknown, [](const std::string&) { return std::string("late"); });
    Return(StatOK, "done");
  });
  EXPECT_TRUE(r.exitedWith(StatOK)) << test::describe(r);
  EXPECT_EQ(r.out, "OK: done\n");
}

}  // namespace
}  // namespace crate_warden::run
