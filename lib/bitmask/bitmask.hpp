// SPDX-License-Identifier: MIT
// MaskBit: an unsigned 64-bit bit mask with the two tests the rest of the program asks of one.
#pragma once

#include <cstdint>

namespace crate_warden::bitmask {

struct MaskBit {
  uint64_t value = 0;

  constexpr MaskBit() = default;
  constexpr MaskBit(uint64_t v) : value(v) {}  // NOLINT: a plain integer is a mask

  /// True when every bit of flag is set in the value; a flag of 0 is always present.
  constexpr bool HasFlag(MaskBit flag) const { return (value & flag.value) == flag.value; }
  /// True when the value and composite share at least one bit.
  constexpr bool IsOneOf(MaskBit composite) const { return (value & composite.value) != 0; }

  constexpr bool operator==(const MaskBit&) const = default;
};

}  // namespace crate_warden::bitmask
