// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

// Checks parseSize and formatSize with tables and single values, up to both ends of the 64-bit
// range. In the parse table an empty optional marks text that must be rejected, so one loop serves
// success and failure. That loop sees only whether a value came back, so the two error texts are
// compared separately after it.
TEST(Size, ParsesDigitsWithOneSuffix) {
  struct Case {
    std::string_view in;
    std::optional<uint64_t> bytes;
  };
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"512B", 512},
      {"1k", 1024},
      {"64K", 65536},
      {"3M", 3u << 20},
      {"2g", uint64_t{2} << 30},
      {"1T", uint64_t{1} << 40},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"16777216T", std::nullopt},  // 2^64
      {"16777215T", uint64_t{16777215} << 40},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"1KB", std::nullopt},
      {"1.5M", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1P", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = parseSize(c.in);
    // Stops here on a mismatch, because *got below needs a value.
    ASSERT_EQ(got.has_value(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(*got, *c.bytes);
    }
  }
  EXPECT_EQ(parseSize("x").error().text(), "invalid size \"x\"");
  EXPECT_EQ(parseSize("99999999999999999999").error().text(), "size \"99999999999999999999\" is too large");
}

// 1536 is not a multiple of 1024 and stays in bytes; 2^50 shows as 1024TiB because TiB is the last
// unit.
TEST(Size, ShowsTheLargestWholeUnit) {
  EXPECT_EQ(formatSize(0), "0B");
  EXPECT_EQ(formatSize(1), "1B");
  EXPECT_EQ(formatSize(1500), "1500B");
  EXPECT_EQ(formatSize(1024), "1KiB");
  EXPECT_EQ(formatSize(1536), "1536B");
  EXPECT_EQ(formatSize(uint64_t{3} << 30), "3GiB");
  EXPECT_EQ(formatSize(uint64_t{1} << 50), "1024TiB");
}

}  // namespace
}  // namespace crate_warden::text
