// SPDX-License-Identifier: MIT
#include "run/outcome.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/context.hpp"
#include "tests/support/recording_logger.hpp"

namespace crate_warden::run {
namespace {

// The performance data of each kind of answer, with and without --perfdata.
TEST(Outcome, LineCarriesPerfdataAsItsKindSays) {
  // Only the minimum is set, so the 0 stands in the third place after the value: "3;;;0;".
  const std::vector<Metric> one{{.Name = "files", .Value = uint64_t{3}, .Min = int64_t{0}}};
  struct Case {
    Outcome outcome;
    std::string plain, perfdata;
  };
  // perf with an empty list shows the "|" only under --perfdata. The stopped outcome gives an
  // empty line both ways, since its line is written elsewhere.
  const Case cases[] = {
      {Outcome::answer(StatWarn, "w"), "WARN: w", "WARN: w"},
      {Outcome::perf(StatCrit, "c", one), "CRIT: c", "CRIT: c | 'files'=3;;;0;"},
      {Outcome::perf(StatOK, "none", {}), "OK: none", "OK: none |"},
      {Outcome::withPerfdata(StatOK, "o", one), "OK: o | 'files'=3;;;0;", "OK: o | 'files'=3;;;0;"},
      {Outcome::noAccount("a|b\n"), "UNKNOWN: No account matches 'a¦b\\n'.",
       "UNKNOWN: No account matches 'a¦b\\n'."},
      {Outcome::completed(), "OK: Completed successfully. All defined checks pass.",
       "OK: Completed successfully. All defined checks pass."},
      {Outcome::stopped(), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(c.outcome.line(false), c.plain);
    EXPECT_EQ(c.outcome.line(true), c.perfdata);
  }
}

// What a context keeps goes newest first: a hook before the state it references.
TEST(Context, KeepsUntilItEndsNewestFirst) {
  // Declared before the context so that it outlives it: the kept objects write here from their
  // destructors.
  std::vector<int> gone;
  struct Noted {
    std::vector<int>& gone;
    int n;
    ~Noted() { gone.push_back(n); }
  };
  test::RecordingLogger log;
  FigureSink figures;
  {
    Context ctx(log, figures, false, false);
    Noted& first = ctx.keep<Noted>(gone, 1);
    ctx.keep<Noted>(gone, 2);
    // The second keep must neither move nor destroy the first object; a destructor run early would
    // already have left its number in gone.
    EXPECT_EQ(first.n, 1);
    EXPECT_TRUE(gone.empty());
  }
  // Object 2 was kept last and goes first, so it could still have used object 1 in its destructor.
  EXPECT_EQ(gone, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace crate_warden::run
