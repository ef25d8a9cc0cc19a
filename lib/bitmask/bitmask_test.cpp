// SPDX-License-Identifier: MIT
#include "lib/bitmask/bitmask.hpp"

#include <gtest/gtest.h>

namespace crate_warden::bitmask {
namespace {

TEST(MaskBit, HasFlagAndIsOneOf) {
  struct Case {
    uint64_t value, other;
    bool hasFlag, isOneOf;
  };
  const Case cases[] = {
      {0b1010, 0b1000, true, true},    // one bit, present
      {0b1010, 0b1010, true, true},    // all bits present
      {0b1010, 0b1110, false, true},   // some bits present: HasFlag wants every bit
      {0b1010, 0b0101, false, false},  // no bit in common
      {0b1010, 0, true, false},        // an empty flag is always present, never shared
      {0, 0, true, false},
      {1ull << 63, 1ull << 63, true, true},  // the top bit counts like any other
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " vs " << c.other);
    EXPECT_EQ(MaskBit(c.value).HasFlag(c.other), c.hasFlag);
    EXPECT_EQ(MaskBit(c.value).IsOneOf(c.other), c.isOneOf);
  }
}

}  // namespace
}  // namespace crate_warden::bitmask
