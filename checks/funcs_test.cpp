// SPDX-License-Identifier: MIT
#include "checks/funcs.hpp"

#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace crate_warden::checks {
namespace {

// Pins the exact text of metrics and result lines, and what the caller sees once Return ends the
// process. The string cases compare a rendered value with its expected text. The Return cases go
// through inChild, which forks, runs the body and hands back the captured output and exit status
// as an Ended, so the assertions run in the parent.
TEST(Metric, Rendering) {
  struct Case {
    Metric m;
    std::string want;
  };
  // The largest uint64_t must print digit for digit, so it cannot pass through a double. A metric
  // without a name or a value renders as an empty string, even with all its limits set.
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

TEST(Return, ResultLine) {
  Metric good{"a", int64_t{1}, "", {}, {}, {}, {}};
  Metric unnamed{"", int64_t{1}, "", {}, {}, {}, {}};
  struct Case {
    exitStat status;
    std::string message;
    Metrics metrics;
    std::string want;
  };
  // No metrics (nullopt) leaves off the bar, while an empty list, or one with nothing to render,
  // still gives "x |". Status 7 has no word, so its message stands bare; repeated metrics are
  // kept.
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

// Return ends the process, so it runs in a child whose standard output is a pipe.
struct Ended {
  std::string out;
  // Stays -1 for a child that did not exit by itself, such as one killed by a signal.
  int status = -1;
};

template <class F>
Ended inChild(F&& body) {
  int fds[2];
  if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
  // Output still buffered here would be copied by fork and could turn up in the child's pipe.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(99);  // not reached when Return ends the process
  }
  // The parent's own write end must be closed, or read would never report end of file.
  close(fds[1]);
  Ended e;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) e.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int ws = 0;
  // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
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
    struct Guard {
      ~Guard() { std::printf("destructor ran\n"); }
    } guard;
    // Registered in the child only, so the test program's own exit is unaffected.
    std::atexit([] { std::printf("atexit ran\n"); });
    Return(StatWarn, "w", std::vector<const Metric*>{});
  });
  EXPECT_EQ(e.out, "WARN: w |\n");
  EXPECT_EQ(e.status, 1);
}

}  // namespace
}  // namespace crate_warden::checks
