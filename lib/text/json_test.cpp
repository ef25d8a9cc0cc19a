// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

using namespace std::string_view_literals;

TEST(JsonStr, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x00\x01\x0b\x1f"sv, R"("\u0000\u0001\u000b\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029\u2027", "\"\\u2028\\u2029\u2027\""},
      // What a terminal showing the report would obey: C1 and bidirectional controls.
      {"\u0080\u009b\u009f\u00a0", "\"\\u0080\\u009b\\u009f\u00a0\""},
      {"\u202a\u202e\u202f\u2066\u2069\u206a", "\"\\u202a\\u202e\u202f\\u2066\\u2069\\u206a\""},
      // What shows as nothing: the escapes of the text forms, beyond U+FFFF as surrogate pairs.
      {"a\u200f\u200db\ufeff\U000E0041\U000E007F", R"("a\u200f\u200db\ufeff\udb40\udc41\udb40\udc7f")"},
      {"\x9b", R"("\ufffd")"},
      {"/ \x7f ~", "\"/ \x7f ~\""},
      {"h\u00e9llo \u20ac \U0001F600 \uFFFD", "\"h\u00e9llo \u20ac \U0001F600 \uFFFD\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(jsonStr(c.in), c.want);
  }
}

TEST(JsonStr, ValidUtf8ReadsBackUnchanged) {
  const std::string_view cases[] = {
      "/data/brindlecove/chroot/acme_sqlbackup/db 1.bak",
      "\"quoted\" \\ back\tslash\n",
      "\x00\x1f\x7f<>&'"sv,
      "\u00e9\u2028\u2029\U0001F600",
  };
  for (auto in : cases) {
    SCOPED_TRACE(in);
    // parse throws on malformed JSON, which also fails the test.
    auto parsed = nlohmann::json::parse(jsonStr(in));
    EXPECT_EQ(parsed.get<std::string>(), in);
  }
}

}  // namespace
}  // namespace crate_warden::text
