// SPDX-License-Identifier: MIT
#include "lib/safefs/fd_budget.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace crate_warden::safefs {
namespace {

TEST(FdBudget, KeptUnitsLeaveAMarginAndWorkNeverWaitsForNothing) {
  FdBudget b(8);  // a margin of 2
  EXPECT_TRUE(b.tryKeep(3));
  EXPECT_TRUE(b.tryKeep(3));
  EXPECT_FALSE(b.tryKeep(1)) << "the last units stay free for work";
  // Kept units are never waited for: with no work held, work goes ahead even over budget.
  b.acquire(4);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    b.acquire(1);  // waits: the work units above come back
    got = true;
    b.release(1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  b.release(4);
  waiter.join();
  EXPECT_TRUE(got.load());
  b.release(3, true);
  b.release(3, true);
  EXPECT_TRUE(b.tryKeep(6));
  b.release(6, true);
  // A request larger than the budget takes the whole budget.
  b.acquire(100);
  b.release(100);
}

}  // namespace
}  // namespace crate_warden::safefs
