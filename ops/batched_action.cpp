// SPDX-License-Identifier: MIT
#include "ops/batched_action.hpp"

namespace crate_warden::ops {

void cutFixedRanges(std::vector<HitRange>& out, std::size_t begin, std::size_t end, std::size_t size) {
  size = std::max<std::size_t>(1, size);
  for (std::size_t b = begin; b < end; b += size) out.push_back({b, std::min(end, b + size)});
}

}  // namespace crate_warden::ops
