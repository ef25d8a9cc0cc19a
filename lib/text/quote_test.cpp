// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

using namespace std::string_view_literals;

// Checks the exact form quoteLiteral writes, then feeds it to unquoteLiteral to show that no byte
// is lost.
TEST(QuoteLiteral, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"/etc/crate_warden_cksum.toml", R"("/etc/crate_warden_cksum.toml")"},
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x1f\x7f"sv, R"("\x00\x1f\x7f")"},
      {"h\u00e9llo \u20ac \U0001F600 \uFFFD", "\"h\u00e9llo \u20ac \U0001F600 \uFFFD\""},
      {"\U0001FAE8", "\"\U0001FAE8\""},  // assigned in Unicode 15.0
      {"\u00a0\u00ad\u2028\u200b", R"("\u00a0\u00ad\u2028\u200b")"},
      {"\U000E0001\U0010FFFF\U000F0000", R"("\U000e0001\U0010ffff\U000f0000")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},             // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoteLiteral(c.in), c.want);
    // Every byte string survives the round trip, invalid UTF-8 included.
    auto back = unquoteLiteral(quoteLiteral(c.in));
    // Stops here on failure, since the next line reads the value.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
  }
  EXPECT_EQ(std::string_view("/etc/crate_warden_cksum.toml").size(), 28u);
}

TEST(UnquoteLiteral, Accepts) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // \x41 and \101 both give A, as 1*64 + 0*8 + 1 = 65. An escaped \xff yields that single byte,
  // whereas a raw ff byte turns into the three bytes of U+FFFD.
  const Case cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\x41\101\u00e9\U0001F600")", "AA\u00e9\U0001F600"},
      {R"("\xff\377\000")", "\xff\xff\x00"sv},
      {"\"'\t\"", "'\t"},
      {"\"\xff\"", "\uFFFD"},  // a raw invalid byte reads as U+FFFD
      {"\"/data/\u00e9t\u00e9\"", "/data/\u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = unquoteLiteral(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// Whatever the defect, the error text is the same, so callers cannot tell the cases apart by it.
TEST(UnquoteLiteral, RejectsMalformed) {
  const std::string_view cases[] = {
      "abc",          R"("abc)",     R"(abc")",   R"(")",       "'a'",       "`a`",
      R"("a"b")",     R"("a" )",     R"("\")",    R"("\q")",    R"("\'")",   R"("\x4")",
      R"("\xZZ")",    R"("\400")",   R"("\12")",  R"("\18a")",  R"("\uD800")", R"("\U00110000")",
      R"("\u12")",    "\"a\nb\"",    "",
  };
  for (auto in : cases) {
    SCOPED_TRACE(in);
    auto got = unquoteLiteral(in);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), "invalid syntax");
  }
}

}  // namespace
}  // namespace crate_warden::text
