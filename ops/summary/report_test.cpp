// SPDX-License-Identifier: MIT
#include "ops/summary/report.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/report_text.hpp"
#include "tests/support/support.hpp"

namespace crate_warden::ops::summary {
namespace {

using test::columns;
using test::lineAfter;
using test::lines;

TEST(SummaryFormat, SizesInUnits) {
  struct Case {
    double num;
    std::string_view sfx;
    std::string want;
  };
  // The expected lengths follow the plain number: 5000000000 has ten characters, so its TiB value
  // is cut to "0.00454747", and "7.5" leaves just "0.0". The mixed-case "kib" and "gIb" must still
  // be found in the suffix table.
  const Case cases[] = {
      {123, "B", "123"},
      {1234.5678, "B", "1234.5678"},
      {1536, "KiB", "1.5"},
      {1000, "KiB", "0.97"},
      {2048, "KiB", "2.0"},
      {0, "KiB", "0.0"},
      {3145729, "MiB", "3.00000"},
      {123456789, "MiB", "117.73756"},
      {5000000000, "TiB", "0.00454747"},
      {7.5, "kib", "0.0"},
      {1536, "bytes", "1536"},  // not a suffix of the table: bytes
      {1536, "gIb", "0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.num << " " << c.sfx);
    EXPECT_EQ(sumFmtFloat(c.num, c.sfx), c.want);
  }
  // 2^60 + 1 has no exact double, so the conversion drops the 1 and the text is that of 2^60.
  EXPECT_EQ(sumFmtUint((uint64_t{1} << 60) + 1, "B"), "1152921504606846976");
  EXPECT_EQ(sumFmtUint(UINT64_MAX, "B"), "18446744073709551616");  // the double is 2^64
  EXPECT_EQ(sumFmtUint(3145729, "MiB"), "3.00000");
  EXPECT_EQ(sumFmtFloat(HUGE_VAL, "KiB"), "+Inf");  // never undefined behaviour
}

TEST(SummaryFormat, Percentages) {
  EXPECT_EQ(sumFmtPct(73.456, 2), "73.46");
  EXPECT_EQ(sumFmtPct(5, 2), "5.00");
  // Rounding carries into a third integer digit, which makes the text one character longer than
  // "99.99". BoxEdgesLineUp uses the same value for its effect on the title.
  EXPECT_EQ(sumFmtPct(99.999, 2), "100.00");
  EXPECT_EQ(sumFmtPct(0, 0), "0");
  EXPECT_EQ(sumFmtPct(-1.5, 1), "-1.5");
}

// The default time is fixed, so the output does not depend on the clock. A failed rendering is
// recorded by EXPECT_TRUE without stopping the test, and whatever was written so far is returned.
std::string render(const summaryData& d, const text::Time& now = text::Time{1765706400, 500000000, 1000000}) {
  fmt::memory_buffer buf;
  auto r = renderSummary(d, now, buf);
  EXPECT_TRUE(r) << r.error().text();
  return fmt::to_string(buf);
}

summaryData sample() {
  summaryData d;
  // The first three figures agree with each other: 16777216 - 16637952 = 139264. TotalSize below
  // differs from the used size, so a table fed from the wrong one of the two prints other figures.
  d.Usage = {16777216, 16637952, 139264, 0.8299};
  d.NumFiles = 7;
  d.NumDirs = 3;
  d.AvgSize = 139264.0 / 7;
  d.TotalSize = 12345;
  return d;
}

TEST(SummaryReport, WholeReport) {
  const text::Time now{1765706400, 500000000, 1000000};
  const std::string t = text::formatTime(now);
  // Rebuilds the header's edge from the time text: its columns plus the 18 fixed characters around
  // it. The header is built here and the remaining boxes are read from a file, because the header
  // alone depends on now.
  const std::string bar = test::repeat("─", columns(t) + 18);
  const std::string want =
      "┌" + bar + "┐\n│ (Last Updated: " + t + ") │\n└" + bar + "┘\n\n" +
      test::readFile(std::string(CW_SOURCE_DIR) + "/ops/summary/testdata/summary_body.txt");
  EXPECT_EQ(render(sample(), now), want);
}

// A filesystem that gives no usage (S3 through FUSE answers placeholders): the capacity, free
// space, used size and average say so in their bytes row, with dashes in the others; the
// walk's figures (block-level total, counts) stay.
TEST(SummaryReport, WholeReportWithoutUsage) {
  const text::Time now{1765706400, 500000000, 1000000};
  const std::string t = text::formatTime(now);
  const std::string bar = test::repeat("─", columns(t) + 18);
  summaryData d = sample();
  // The placeholders are 2^64 - 16777216, which has 20 digits and would fit a value cell. It is
  // the final false, not the width check, that keeps them out of the report.
  d.Usage = {18446744073692774400ULL, 18446744073692774400ULL, 0, 0, false};
  d.AvgSize = 0;
  const std::string want =
      "┌" + bar + "┐\n│ (Last Updated: " + t + ") │\n└" + bar + "┘\n\n" +
      test::readFile(std::string(CW_SOURCE_DIR) + "/ops/summary/testdata/summary_body_unknown.txt");
  EXPECT_EQ(render(d, now), want);
}

// Every line of a box is as wide as its top edge, but for the capacity title, which moves with
// the width of the percentage.
TEST(SummaryReport, BoxEdgesLineUp) {
  struct Case {
    double pct;
    int titleDelta;
  };
  // The percentages print as "5.50", "55.50", "100.00" and "100.00", that is 4, 5, 6 and 6
  // characters against the 5 the title is laid out for. Hence the deltas -1, 0, 1 and 1.
  for (const Case& c : {Case{5.5, -1}, Case{55.5, 0}, Case{100, 1}, Case{99.999, 1}}) {
    SCOPED_TRACE(c.pct);
    summaryData d = sample();
    d.Usage.UsedPercent = c.pct;
    const auto ls = lines(render(d));
    std::size_t width = 0;
    for (const auto& l : ls) {
      // A blank line separates the boxes, so it resets the width and the next line, a top edge,
      // sets it anew.
      if (l.empty()) {
        width = 0;
        continue;
      }
      if (width == 0) width = columns(l);
      if (l.starts_with("┃    Current Capacity and Usage (")) {
        EXPECT_EQ(static_cast<int>(columns(l)), static_cast<int>(width) + c.titleDelta) << l;
      } else {
        EXPECT_EQ(columns(l), width) << l;
      }
    }
  }
}

TEST(SummaryReport, CountBoxes) {
  summaryData d = sample();
  d.NumDirs = 1;
  d.NumFiles = 12345;
  auto ls = lines(render(d));
  // "━" is several bytes long, so the std::string constructor that repeats one char cannot build
  // this edge.
  const std::string dirTop = "┏" + [] {
    std::string s;
    for (int i = 0; i < 27; ++i) s += "━";
    return s;
  }() + "┓";
  EXPECT_EQ(lineAfter(ls, dirTop, 3), "┃ Total ┃ " + std::string(8, ' ') + "1" + std::string(8, ' ') + " ┃");
  EXPECT_EQ(columns(dirTop), 29u);
  const std::string files = "┃" + std::string(18, ' ') + "Files" + std::string(20, ' ') + "┃";
  // Five digits leave 33 - 5 = 28 blanks, 14 on each side.
  EXPECT_EQ(lineAfter(ls, files, 2),
            "┃ Total ┃ " + std::string(14, ' ') + "12345" + std::string(14, ' ') + " ┃");

  // From 13 digits on the directories box follows the number.
  d.NumDirs = 1234567890123;
  ls = lines(render(d));
  EXPECT_EQ(lineAfter(ls, "┃       Directories       ┃", 2), "┃ Total ┃  1234567890123  ┃");
}

TEST(SummaryReport, AverageWithoutFiles) {
  summaryData d = sample();
  d.NumFiles = 0;
  d.AvgSize = 0;
  const auto ls = lines(render(d));
  EXPECT_EQ(lineAfter(ls, "┃                 File Size                 ┃", 4),
            "┃ B    │ 0                                  ┃");
  EXPECT_EQ(lineAfter(ls, "┃                 File Size                 ┃", 6),
            "┃ KiB  │ 0.0                                ┃");
}

TEST(SummaryReport, ValueTooWideFails) {
  summaryData d = sample();
  // The column holds 34 characters. The capacity box and the directories box render normally, so
  // the failure comes from the average table in files.
  d.AvgSize = 1e40;  // 41 digits
  fmt::memory_buffer buf;
  EXPECT_FALSE(renderSummary(d, text::nowTime(), buf));
}

}  // namespace
}  // namespace crate_warden::ops::summary
