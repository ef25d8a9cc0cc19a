// SPDX-License-Identifier: MIT
#include "lib/logging/one_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace crate_warden::logging {
namespace {

// Compares oneLine with exact expected outputs, from empty text to control characters and bytes
// that must pass through unchanged.
TEST(OneLine, EscapesEveryControlCharacterAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  // The NUL case passes its length, 7, because a string built from the bare literal would end at
  // the NUL.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain 'a b.bak' 100%", "plain 'a b.bak' 100%"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"\x1b[31mred", R"(\x1b[31mred)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"\x01\x1f\x7f", R"(\x01\x1f\x7f)"},
      {"ends\n", R"(ends\n)"},
      // A backslash, UTF-8 and invalid bytes are no control characters.
      {"back\\slash ümlaut \xff\xfe", "back\\slash ümlaut \xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(oneLine(c.in), c.want);
  }
}

}  // namespace
}  // namespace crate_warden::logging
