// SPDX-License-Identifier: MIT
#include "ops/metrics_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace crate_warden::ops {
namespace {

// Compares the whole text, so it pins the order as well as the wording: the four metrics about the
// run come first, then the run's own figures, with one HELP, TYPE and sample line for each metric.
TEST(MetricsFile, RendersEveryMetricWithHelpTypeAndCommand) {
  RunRecord run;
  run.command = "cull";
  run.status = 1;
  // Both fractions, .5 here and .25 below, are exact in binary floating point, so the expected
  // text needs no allowance for rounding.
  run.startSeconds = 1700000000.5;
  run.durationSeconds = 0.25;
  // Given as text and expected back unchanged; it is not derived from start plus duration, which
  // would be 1700000000.75.
  run.lastSuccess = "1700000001";
  // The help string holds one backslash and a real line feed. A raw line feed would split the HELP
  // line in two, so the expected output has them as two backslashes and as a backslash followed by
  // n.
  run.figures = {{"cull_removed_bytes", "Back\\slash and\nline feed.", uint64_t{42}}};
  EXPECT_EQ(renderMetrics(run),
            "# HELP crate_warden_last_run_timestamp_seconds When the last run started, in seconds since the "
            "epoch.\n"
            "# TYPE crate_warden_last_run_timestamp_seconds gauge\n"
            "crate_warden_last_run_timestamp_seconds{command=\"cull\"} 1700000000.5\n"
            "# HELP crate_warden_last_run_duration_seconds How long the last run took.\n"
            "# TYPE crate_warden_last_run_duration_seconds gauge\n"
            "crate_warden_last_run_duration_seconds{command=\"cull\"} 0.25\n"
            "# HELP crate_warden_last_run_status The exit status of the last run: 0 OK, 1 WARN, 2 CRIT, 3 "
            "UNKNOWN.\n"
            "# TYPE crate_warden_last_run_status gauge\n"
            "crate_warden_last_run_status{command=\"cull\"} 1\n"
            "# HELP crate_warden_last_success_timestamp_seconds When the last run that did not end UNKNOWN "
            "ended, in seconds since the epoch.\n"
            "# TYPE crate_warden_last_success_timestamp_seconds gauge\n"
            "crate_warden_last_success_timestamp_seconds{command=\"cull\"} 1700000001\n"
            "# HELP crate_warden_cull_removed_bytes Back\\\\slash and\\nline feed.\n"
            "# TYPE crate_warden_cull_removed_bytes gauge\n"
            "crate_warden_cull_removed_bytes{command=\"cull\"} 42\n");
}

// One metric per per-account figure, a sample per account with its name escaped as a label
// value; a figure without samples is left out.
TEST(MetricsFile, AccountFiguresAreOneMetricWithASamplePerAccount) {
  RunRecord run;
  run.command = "summary-report";
  // The second name needs all three label escapes: quote, backslash and line feed. Its value of 0
  // must still give a sample, unlike the second figure, which has no samples at all.
  run.accountFigures = {
      {"account_bytes", "Bytes.", {{"a_sqlbackup", uint64_t{7}}, {"q\"uo\\te\nd", uint64_t{0}}}},
      {"account_newest_backup_timestamp_seconds", "None.", {}},
  };
  const std::string text = renderMetrics(run);
  // Comparing only the end of the text shows that the account figures come last, without repeating
  // the metrics before them.
  EXPECT_TRUE(text.ends_with("# HELP crate_warden_account_bytes Bytes.\n"
                             "# TYPE crate_warden_account_bytes gauge\n"
                             "crate_warden_account_bytes{command=\"summary-report\",account=\"a_sqlbackup\"} 7\n"
                             "crate_warden_account_bytes{command=\"summary-report\",account=\"q\\\"uo\\\\te\\nd\"} 0\n"))
      << text;
  // Searching for part of the name also catches a HELP or TYPE line left without samples.
  EXPECT_EQ(text.find("newest"), std::string::npos);
}

// Whoever can write the metrics file's directory can write the file: only a finite number
// that is not after now is carried over, in our own number form.
TEST(MetricsFile, LastSuccessOfTheSameCommandOnlyAndOnlyAPlausibleTime) {
  // The limit is inclusive: 1700000100 is accepted below, while half a second more is refused.
  const double now = 1700000100;
  const struct {
    std::string_view value;
    std::optional<std::string> want;
  } values[] = {
      {"1700000001.25", "1700000001.25"},
      {"1.7e9", "1700000000"},
      {"1700000100", "1700000100"},
      {"1700000100.5", std::nullopt},
      {"9e99", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"+Inf", std::nullopt},
      {"1; rm", std::nullopt},
      {"", std::nullopt},
  };
  // The row "1.7e9" shows that a value is parsed and written anew, not copied; "1; rm" shows that
  // a leading number does not excuse the text after it.
  for (const auto& v : values) {
    SCOPED_TRACE(v.value);
    const std::string text = fmt::format(
        "# HELP crate_warden_last_success_timestamp_seconds x\n"
        "crate_warden_last_success_timestamp_seconds{{command=\"cull\"}} {}\n",
        v.value);
    EXPECT_EQ(lastSuccessIn(text, "cull", now), v.want);
    // The same text must yield nothing for another command, even in the rows whose value is valid.
    EXPECT_EQ(lastSuccessIn(text, "permissions", now), std::nullopt);
  }
}

}  // namespace
}  // namespace crate_warden::ops
