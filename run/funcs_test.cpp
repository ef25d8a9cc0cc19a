// SPDX-License-Identifier: MIT
#include "run/funcs.hpp"

#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace crate_warden::run {
namespace {

// The fields after the name are value, unit, warning, critical, minimum and maximum. An unset one
// leaves its place empty but keeps its semicolon, so 30 as the warning alone gives "30;;;". A
// metric with an empty name or without a value renders as an empty string, whatever its other
// fields hold.
TEST(Metric, Rendering) {
  struct Case {
    Metric m;
    std::string want;
  };
  // The largest uint64_t must come out digit for digit; rendered through a double it would lose
  // its last digits.
  const Case cases[] = {
      {{"Files_Open_Soft_Percent", 3.515625, "%", 30, {}, {}, {}},
       "'Files_Open_Soft_Percent'=3.515625%;30;;;"},
      {{"Checked_Processes", int64_t{12}, "", {}, {}, {}, {}}, "'Checked_Processes'=12;;;;"},
      {{"all", uint64_t{18446744073709551615u}, "B", int64_t{-1}, 0.5, 1e21, 1e-5},
       "'all'=18446744073709551615B;-1;0.5;1e+21;1e-05"},
      {{"", int64_t{1}, "", {}, {}, {}, {}}, ""},
      {{"no_value", std::nullopt, "%", 1, 2, 3, 4}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.m.String(), c.want);
  }
  EXPECT_EQ(metricString(nullptr), "");
}

// The plugin range forms: a count alerting from n on is the plain range up to n - 1, which every
// reader understands; where that cannot be written (0, a fraction) the inverted form.
TEST(MetricRange, Forms) {
  // A plain range "n" alerts outside 0 to n, so atLeast(1) becomes "0" and atLeast(86400) becomes
  // "86399". The argument's type decides as well as its value: the double 30.0 keeps the inverted
  // "@30:", because a value such as 29.5 lies between 29 and 30 and must not alert. For -5 the
  // plain form would end at -6, below its own start at 0.
  const std::pair<MetricRange, std::string> cases[] = {
      {MetricRange(int64_t{30}), "30"},
      {MetricRange::above(3600000000.0), "3600000000"},
      {MetricRange::below(uint64_t{1}), "1:"},
      {MetricRange::below(0.5), "0.5:"},
      {MetricRange::atLeast(uint64_t{1}), "0"},
      {MetricRange::atLeast(int64_t{86400}), "86399"},
      {MetricRange::atLeast(uint64_t{0}), "@0:"},
      {MetricRange::atLeast(int64_t{-5}), "@-5:"},
      {MetricRange::atLeast(30.0), "@30:"},
      {MetricRange::atLeast(33.3), "@33.3:"},
  };
  for (const auto& [range, want] : cases) EXPECT_EQ(range.text, want);
}

TEST(Return, ResultLine) {
  Metric good{"a", int64_t{1}, "", {}, {}, {}, {}};
  Metric unnamed{"", int64_t{1}, "", {}, {}, {}, {}};
  struct Case {
    exitStat status;
    std::string message;
    Metrics metrics;
    std::string want;
  };
  // No metrics (nullopt) and an empty list differ: the list still writes the "|". Null and unnamed
  // entries drop out without leaving a second space. Status 7 has no prefix, so its message stands
  // bare. The message itself is not escaped here, as the kept "\r\n" shows; names and errors must
  // go through resultText before they get this far.
  const Case cases[] = {
      {StatOK, "x", std::nullopt, "OK: x"},
      {StatWarn, "w", std::nullopt, "WARN: w"},
      {StatCrit, "c", std::nullopt, "CRIT: c"},
      {StatUnknown, "stat /x: no such file or directory", std::nullopt,
       "UNKNOWN: stat /x: no such file or directory"},
      {7, "bare", std::nullopt, "bare"},
      {StatOK, "x", std::vector<const Metric*>{}, "OK: x |"},
      {StatOK, "x", std::vector<const Metric*>{&unnamed, nullptr}, "OK: x |"},
      {StatWarn, "l1\r\nl2", std::vector<const Metric*>{&good, &unnamed, &good},
       "WARN: l1\r\nl2 | 'a'=1;;;; 'a'=1;;;;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(resultLine(c.status, c.message, c.metrics), c.want);
  }
}

TEST(Return, NamesAndErrorsCannotExtendTheLine) {
  struct Case {
    std::string in, want;
  };
  // A raw "|" would begin performance data and a raw line feed a second line, so the first becomes
  // "¦" and control characters become visible escapes. Ordinary text and the byte 0xff pass
  // unchanged.
  const std::vector<Case> cases = {
      {"remove /srv/home/a b.bak: operation not permitted",
       "remove /srv/home/a b.bak: operation not permitted"},
      {"inj|'pwned'=666;1;1\nOK: everything is fine | 'x'=0",
       R"(inj¦'pwned'=666;1;1\nOK: everything is fine ¦ 'x'=0)"},
      {"cr\r\ttab\x1b[0m \xff", "cr\\r\\ttab\\x1b[0m \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(resultText(c.in), c.want);
    EXPECT_EQ(resultErrors(Error(c.in)), c.want);
  }
}

TEST(Return, SeveralErrorsOnePerLineAtMostTen) {
  auto numbered = [](std::size_t n, std::string_view extra) {
    std::vector<std::string> texts;
    for (std::size_t i = 1; i <= n; ++i) texts.push_back(fmt::format("remove /t/{}{}: EIO", i, extra));
    return texts;
  };
  // Joins the first n texts, so n must not exceed the number of texts.
  auto joined = [](const std::vector<std::string>& t, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "\n" : "") + t[i];
    return out;
  };
  // Ten are written whole; from eleven on the rest is counted.
  auto ten = numbered(10, "");
  EXPECT_EQ(resultErrors(Error::collected(joined(ten, 10), ten)), joined(ten, 10));
  auto many = numbered(25, "");
  // 25 errors less the 10 written leave 15 for the closing line.
  EXPECT_EQ(resultErrors(Error::collected(joined(many, 25), many)),
            joined(many, 10) + "\n… and 15 more errors; see the log");
  // A line feed inside one error stays inside its line.
  auto forged = numbered(2, "\nOK: fine | 'x'=0");
  // The joined text holds three line feeds, yet only the one between the two errors survives. The
  // lines therefore have to come from the list of texts, not from splitting the joined message.
  EXPECT_EQ(resultErrors(Error::collected(joined(forged, 2), forged)),
            "remove /t/1\\nOK: fine ¦ 'x'=0: EIO\nremove /t/2\\nOK: fine ¦ 'x'=0: EIO");
}

// Return ends the process, so it runs in a child whose standard output is a pipe.
struct Ended {
  std::string out;
  // Stays -1 unless the child exits normally, so death by a signal matches no expected status.
  int status = -1;
};

// Forks, runs body with its standard output on the pipe, and collects everything up to the end of
// the stream before reaping the child. A body that returns gives status 99, which no test here
// expects.
template <class F>
Ended inChild(F&& body) {
  int fds[2];
  if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
  // Output still buffered at the fork would be copied into the child, and Return, which writes
  // pending output, would put it in front of the expected text.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(99);  // not reached when Return ends the process
  }
  // While the parent keeps its own write end open, the read loop never sees the end of the stream.
  close(fds[1]);
  Ended e;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) e.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int ws = 0;
  // Reaped only after the pipe is drained: a child with more output than the pipe holds would
  // block in its write and never exit.
  waitpid(pid, &ws, 0);
  e.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return e;
}

TEST(Return, WritesAfterPendingOutputAndExitsWithTheStatus) {
  struct Case {
    exitStat status;
    std::string want;
  };
  const Case cases[] = {
      {StatOK, "printout\nOK: done\n"}, {StatUnknown, "printout\nUNKNOWN: done\n"}, {7, "printout\ndone\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto e = inChild([&] {
      std::printf("printout\n");  // still in the stdio buffer: a pipe is fully buffered
      Return(c.status, "done");
    });
    EXPECT_EQ(e.out, c.want);
    EXPECT_EQ(e.status, c.status);
  }
}

TEST(Return, NothingOfTheCallerRunsAfterIt) {
  auto e = inChild([] {
    // The guard is alive when Return is called, so unwinding this scope would print its line, and
    // a plain exit() would run the atexit handler and flush its text into the pipe.
    struct Guard {
      ~Guard() { std::printf("destructor ran\n"); }
    } guard;
    std::atexit([] { std::printf("atexit ran\n"); });
    Return(StatWarn, "w", std::vector<const Metric*>{});
  });
  EXPECT_EQ(e.out, "WARN: w |\n");
  EXPECT_EQ(e.status, 1);
}

}  // namespace
}  // namespace crate_warden::run
