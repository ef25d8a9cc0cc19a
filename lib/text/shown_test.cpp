// SPDX-License-Identifier: MIT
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

// A cut never splits a UTF-8 sequence or an escape: each half is whole units, at most its size.
TEST(ShownPath, CutsFallBetweenCharactersAndEscapes) {
  struct Case {
    std::string name, unit;
  };
  const std::vector<Case> cases = {
      {"two-byte", "ü"},   {"three-byte", "…"},     {"four-byte", "\xf0\x9f\x92\xbe"},
      {"line feed", "\n"}, {"escape byte", "\x1b"}, {"invalid byte", "\xff"}};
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
        EXPECT_LE(head.size(), kPathShownHead);
        EXPECT_LE(tail.size(), kPathShownTail);
        EXPECT_GT(head.size() + 4, kPathShownHead);
        EXPECT_GT(tail.size() + 4, kPathShownTail);
        EXPECT_TRUE(whole.starts_with(head));
        EXPECT_TRUE(whole.ends_with(tail));
        // Whole units on both sides: the head ends and the tail starts on a unit boundary.
        std::string shownUnit = escaped ? escapeControls(c.unit) : c.unit;
        EXPECT_EQ((head.size() - std::min(head.size(), offset)) % shownUnit.size(), 0u);
        EXPECT_EQ(tail.size() % shownUnit.size(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace crate_warden::text
