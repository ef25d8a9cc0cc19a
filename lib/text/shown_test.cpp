// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

TEST(ShownPath, ShortAndOrdinaryPathsStayAsTheyAre) {
  const std::string atLimit = "/" + std::string(kPathShownMax - 1, 'a');
  for (const std::string& p :
       {std::string("/data/chroot/home/a b.bak"), std::string("/ümlaut/\xff.7z"), atLimit}) {
    SCOPED_TRACE(p.substr(0, 40));
    EXPECT_EQ(shortPath(p), p);
    EXPECT_EQ(displayPath(p), p);
  }
  EXPECT_EQ(displayPath("x:\n\t(y)\r\x1b"), R"(x:\n\t(y)\r\x1b)");
  EXPECT_EQ(shortPath("x:\n\t"), "x:\n\t");
}

TEST(ShownPath, LongPathsKeepTheirHeadAndTailAroundAVisibleMarker) {
  const std::string longPath = "/" + std::string(3000, 'h') + std::string(3000, 't') + "/end.bak";
  for (auto* fn : {&shortPath, &displayPath}) {
    std::string s = fn(longPath);
    EXPECT_EQ(s,
              longPath.substr(0, kPathShownHead) + "/…/" + longPath.substr(longPath.size() - kPathShownTail));
  }
}

// Everything a terminal obeys is escaped, in the one form that the log, the result line and
// the text reports share; its neighbours are not.
TEST(EscapeControls, WhatATerminalObeysAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"\x1b]0;title\x07", R"(\x1b]0;title\x07)"},
      {std::string("\0\x1f\x7f", 3), R"(\x00\x1f\x7f)"},
      // C1 controls, as characters and as the raw bytes of an 8-bit terminal.
      {"\u0080 \u009b2J \u009f", R"(\u0080 \u009b2J \u009f)"},
      {std::string("\x80 \x9b") + "2J \x9f", R"(\x80 \x9b2J \x9f)"},
      {"a\xe2\x82z", "a\xe2\\x82z"},  // a cut sequence: its C1 byte only
      // Bidirectional embeddings, overrides and isolates; the separators.
      {"\u202a\u202b\u202c\u202d\u202e", R"(\u202a\u202b\u202c\u202d\u202e)"},
      {"bak.\u2066\u2067\u2068\u2069exe", R"(bak.\u2066\u2067\u2068\u2069exe)"},
      {"\u2028\u2029", R"(\u2028\u2029)"},
      // What shows as nothing (format characters and the other default-ignorable code points):
      // the marks, zero-width characters, word joiner, byte order mark, deprecated format
      // characters, annotation marks, Hangul fillers, variation selectors, tag characters.
      {"rlm\u200f lrm\u200e alm\u061c shy\u00ad", R"(rlm\u200f lrm\u200e alm\u061c shy\u00ad)"},
      {"z\u200bw\u200cn\u200dj \u2060\ufeff \u2065\u206b\u206f",
       R"(z\u200bw\u200cn\u200dj \u2060\ufeff \u2065\u206b\u206f)"},
      {"\ufff9\ufffb \u3164\uffa0 \ufe0f \U000E0001\U000E0041\U000E0FFF",
       R"(\ufff9\ufffb \u3164\uffa0 \ufe0f \U000e0001\U000e0041\U000e0fff)"},
      // Their neighbours, other characters and other invalid bytes stay.
      {"\u00a0\u00ac \u2027\u202f \u2010\u2070 \ufffc\ufffd \U000E1000",
       "\u00a0\u00ac \u2027\u202f \u2010\u2070 \ufffc\ufffd \U000E1000"},
      {"back\\slash \u00fcmlaut \u20ac \U0001F600 \xa0\xff\xc0\xaf",
       "back\\slash \u00fcmlaut \u20ac \U0001F600 \xa0\xff\xc0\xaf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(escapeControls(c.in), c.want);
    EXPECT_EQ(displayPath(c.in), c.want);
  }
}

// A cut never splits a UTF-8 sequence or an escape: each half is whole units, at most its size.
TEST(ShownPath, CutsFallBetweenCharactersAndEscapes) {
  struct Case {
    std::string name, unit;
  };
  const std::vector<Case> cases = {
      {"two-byte", "ü"},        {"three-byte", "…"},     {"four-byte", "\xf0\x9f\x92\xbe"},
      {"line feed", "\n"},      {"escape byte", "\x1b"}, {"invalid byte", "\xff"},
      {"C1 control", "\u009b"}, {"C1 byte", "\x9b"},     {"bidi override", "\u202e"}};
  for (const auto& c : cases) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      SCOPED_TRACE(c.name + " at offset " + std::to_string(offset));
      std::string p = std::string(offset, 'a');
      while (p.size() < 3 * kPathShownMax) p += c.unit;
      for (bool escaped : {false, true}) {
        std::string s = escaped ? displayPath(p) : shortPath(p);
        std::string whole = escaped ? escapeControls(p) : p;
        auto cut = s.find("/…/");
        ASSERT_NE(cut, std::string::npos);
        std::string head = s.substr(0, cut), tail = s.substr(cut + kPathCut.size());
        // Short of the limits by less than one unit as written (up to 6 bytes: "\u202e").
        std::string shownUnit = escaped ? escapeControls(c.unit) : c.unit;
        EXPECT_LE(head.size(), kPathShownHead);
        EXPECT_LE(tail.size(), kPathShownTail);
        EXPECT_GT(head.size() + std::max<std::size_t>(shownUnit.size(), 4), kPathShownHead);
        EXPECT_GT(tail.size() + std::max<std::size_t>(shownUnit.size(), 4), kPathShownTail);
        EXPECT_TRUE(whole.starts_with(head));
        EXPECT_TRUE(whole.ends_with(tail));
        // Whole units on both sides: the head ends and the tail starts on a unit boundary.
        EXPECT_EQ((head.size() - std::min(head.size(), offset)) % shownUnit.size(), 0u);
        EXPECT_EQ(tail.size() % shownUnit.size(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace crate_warden::text
