// SPDX-License-Identifier: MIT
#include "lib/logging/status_line.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace crate_warden::logging {
namespace {

// The status line shows paths and words as they come: a character that does not fit is left
// out whole, and bytes that are no character never hold back the ones before them.
TEST(StatusLine, CutsOnACharacterBoundary) {
  auto pad = [](std::size_t n) { return std::string(n, 'a'); };
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"walked 3 objects, 0s", "walked 3 objects, 0s"},
      {pad(100), pad(kStatusWidth)},
      {pad(77) + "é" + "x", pad(77) + "é"},  // 2 bytes, ending on the width
      {pad(78) + "é", pad(78)},              // 2 bytes across it
      {pad(77) + "€", pad(77)},              // 3 bytes across it
      {pad(78) + "€", pad(78)},
      {pad(76) + "😀", pad(76)},  // 4 bytes across it
      {pad(78) + "😀", pad(78)},
      {pad(75) + "😀" + "x", pad(75) + "😀"},  // 4 bytes, ending on the width
      {pad(78) + "\xff\xfe", pad(78) + "\xff"},
      {pad(78) + "\x80\x80", pad(78) + "\x80"},            // continuation bytes with no start
      {pad(77) + "\xe2\x82" + "x", pad(77) + "\xe2\x82"},  // a start cut short: two bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(std::min<std::size_t>(c.in.size(), 70)));
    EXPECT_EQ(cutOnCharacter(c.in, kStatusWidth), c.want);
  }
}

}  // namespace
}  // namespace crate_warden::logging
