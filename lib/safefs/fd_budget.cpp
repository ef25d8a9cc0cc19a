// SPDX-License-Identifier: MIT
#include "lib/safefs/fd_budget.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <sys/resource.h>

#include "lib/sysinfo/procfs.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::safefs {
namespace {

// Descriptors left outside the budget for what opens later without taking units: a report
// file, a reconnected syslog socket, the roots of the walks and of the removals.
constexpr int64_t kReserve = 4;
// Far more than any run needs at once; an unlimited soft limit gives this many.
constexpr int64_t kMaxUnits = 4096;

int64_t processUnits() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxUnits;
  const int64_t limit = static_cast<int64_t>(std::min<rlim_t>(rl.rlim_cur, kMaxUnits));
  // Without /proc, assume the standard streams only.
  return limit - sysinfo::openDescriptorCount().value_or(3) - kReserve;
}

std::mutex processMu;
std::unique_ptr<FdBudget> processBudget;

}  // namespace

FdBudget::FdBudget(int64_t units)
    : units_(std::max<int64_t>(1, units)), margin_(std::max<int64_t>(2, units_ / 4)) {}

FdBudget& FdBudget::process() {
  std::lock_guard lock(processMu);
  if (!processBudget) processBudget = std::make_unique<FdBudget>(processUnits());
  return *processBudget;
}

void FdBudget::recomputeProcess() {
  std::lock_guard lock(processMu);
  processBudget = std::make_unique<FdBudget>(processUnits());
}

void FdBudget::acquire(int64_t n) {
  n = std::min(n, units_);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return used_ + n <= units_ || working_ == 0; });
  used_ += n;
  working_ += n;
}

bool FdBudget::tryKeep(int64_t n) {
  std::lock_guard lock(mu_);
  if (used_ + n + margin_ > units_) return false;
  used_ += n;
  return true;
}

void FdBudget::release(int64_t n, bool kept) {
  if (!kept) n = std::min(n, units_);
  {
    std::lock_guard lock(mu_);
    used_ -= n;
    if (!kept) working_ -= n;
  }
  cv_.notify_all();
}

void forEachHoldingOne(std::size_t n, const std::function<void(std::size_t)>& fn) {
  FdBudget& budget = FdBudget::process();
  std::atomic<std::size_t> next{0};
  std::atomic<unsigned> running{0};
  auto runner = [&] {
    while (next.load() < n) {
      const bool kept = budget.tryKeep(1);
      if (!kept && running.load() > 0) return;
      running.fetch_add(1);
      const std::size_t i = next.fetch_add(1);
      if (i < n) fn(i);
      running.fetch_sub(1);
      if (kept) budget.release(1, true);
    }
  };
  const std::size_t runners = std::min<std::size_t>(n, workers::Pool::shared().threads());
  workers::TaskGroup group;
  for (std::size_t r = 0; r < runners; ++r) group.run(runner);
  group.wait();
}

}  // namespace crate_warden::safefs
