// SPDX-License-Identifier: MIT
#include "lib/text/prometheus.hpp"

#include <gtest/gtest.h>

namespace crate_warden::text {
namespace {

// Runs each input through prometheusEscape for both places, so a row shows where they differ: only
// at the double quote, which Help leaves alone and LabelValue escapes.
TEST(PrometheusEscape, HelpAndLabelValue) {
  // The row of backslash, quote and line feed grows from three bytes to five as help and six as a
  // label.
  const struct {
    std::string_view in, help, label;
  } cases[] = {
      {"cull", "cull", "cull"},
      {"Back\\slash and\nline feed.", "Back\\\\slash and\\nline feed.", "Back\\\\slash and\\nline feed."},
      {"a \"quoted\" word", "a \"quoted\" word", "a \\\"quoted\\\" word"},
      {"\\\"\n", "\\\\\"\\n", "\\\\\\\"\\n"},
      {"tab\tcr\r é", "tab\tcr\r é", "tab\tcr\r é"},  // nothing else is escaped
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(prometheusEscape(c.in, PromText::Help), c.help);
    EXPECT_EQ(prometheusEscape(c.in, PromText::LabelValue), c.label);
  }
}

}  // namespace
}  // namespace crate_warden::text
