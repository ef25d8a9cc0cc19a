// SPDX-License-Identifier: MIT
// Totals that stop at their limit instead of wrapping round. Customers choose the sizes that
// are added up: XFS, btrfs and tmpfs take sparse files of 2^63-1 bytes, and two of them with
// one of 2 bytes would wrap a 64-bit sum to 0, a figure the customer picked. A total that
// reached kSumMax is at least that large; whoever reports it says so (saturated()).
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace crate_warden::text {

inline constexpr uint64_t kSumMax = std::numeric_limits<uint64_t>::max();

/// a + b, or kSumMax when the sum does not fit.
constexpr uint64_t satAdd(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kSumMax : r;
}

/// sum += n, stopping at kSumMax.
inline void addTo(uint64_t& sum, uint64_t n) { sum = satAdd(sum, n); }
inline void addTo(std::atomic<uint64_t>& sum, uint64_t n) {
  uint64_t cur = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(cur, satAdd(cur, n), std::memory_order_relaxed)) {
  }
}

/// a - b for a total a that may have reached its limit: a saturated total stays saturated.
constexpr uint64_t satSub(uint64_t a, uint64_t b) { return a == kSumMax ? kSumMax : a - b; }

/// Whether a total reached its limit, so that the true figure may be larger.
constexpr bool saturated(uint64_t sum) { return sum == kSumMax; }

}  // namespace crate_warden::text
