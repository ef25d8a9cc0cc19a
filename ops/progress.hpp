// SPDX-License-Identifier: MIT
// The status line of cull, permissions and summary-report on a terminal: the objects walked so
// far, the hits, the ones removed or fixed, and the time since the operation began.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/logging/status_line.hpp"

namespace crate_warden::ops {

class OpProgress {
 public:
  /// doneWord names what done counts ("removed", "fixed"); with an empty one, hits and done
  /// are not shown.
  explicit OpProgress(std::string_view doneWord);

  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> done{0};

 private:
  std::string text() const;

  std::string doneWord_;
  uint64_t walkedBefore_;
  std::chrono::steady_clock::time_point start_;
  logging::StatusLine line_;  // last: it reads the members above until it is destroyed
};

}  // namespace crate_warden::ops
