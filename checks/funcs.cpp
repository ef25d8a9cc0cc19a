// SPDX-License-Identifier: MIT
#include "checks/funcs.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include <unistd.h>

#include <fmt/format.h>

#include "checks/figures.hpp"
#include "errs/error.hpp"
#include "lib/logging/diagnostic.hpp"
#include "lib/logging/status_line.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::checks {
namespace {

void recordMetrics(const std::vector<const Metric*>& metrics) {
  for (const Metric* m : metrics) {
    if (m == nullptr || m->Name.empty() || !m->Value) continue;
    Figure f = figureOf(*m);
    recordFigure(std::move(f.name), std::move(f.help), f.value);
  }
}

// Whatever was printed before (help, printouts) must precede the result line. At the deadline
// the run's own thread may hold standard output's lock, blocked in a write: the line then goes
// out without what it held back rather than not at all.
void flushStandardOutput() {
  for (int tries = 0; tries < 100; ++tries) {
    if (::ftrylockfile(stdout) == 0) {
      std::cout.flush();
      std::fflush(stdout);
      ::funlockfile(stdout);
      return;
    }
    ::usleep(1000);
  }
}

}  // namespace

std::string resultText(std::string_view text) {
  std::string escaped = text::escapeControls(text);
  std::string out;
  out.reserve(escaped.size());
  for (char ch : escaped) {
    if (ch == '|') {
      out += "¦";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string resultErrors(const Error& err) {
  const std::vector<std::string> one{err.text()};
  const std::vector<std::string>& texts = err.parts().empty() ? one : err.parts();
  std::string out;
  for (std::size_t i = 0; i < texts.size() && i < kResultErrorsMax; ++i) {
    if (i > 0) out += '\n';
    out += resultText(texts[i]);
  }
  if (texts.size() > kResultErrorsMax) {
    out += fmt::format("\n… and {} more errors; see the log", texts.size() - kResultErrorsMax);
  }
  return out;
}

std::string resultLine(exitStat status, std::string_view message, const Metrics& metrics) {
  std::string line;
  switch (status) {
    case StatOK:
      line = "OK: ";
      break;
    case StatWarn:
      line = "WARN: ";
      break;
    case StatCrit:
      line = "CRIT: ";
      break;
    case StatUnknown:
      line = "UNKNOWN: ";
      break;
    default:
      break;
  }
  line += message;
  if (metrics) {
    line += " |";
    for (const Metric* m : *metrics) {
      std::string entry = metricString(m);
      if (!entry.empty()) line += ' ' + entry;
    }
  }
  return line;
}

void Return(exitStat status, std::string_view message, const Metrics& metrics) {
  // The run's own thread and the deadline's watchdog may both end the run: the first one
  // writes its line, the other waits for the process to end.
  static std::atomic_flag ending;
  if (ending.test_and_set()) {
    for (;;) ::pause();
  }
  if (metrics) recordMetrics(*metrics);
  std::string line = resultLine(status, message, metrics) + '\n';
  logging::eraseStatusLine();
  flushStandardOutput();
  std::string_view rest = line;
  int err = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A monitoring agent that reads a closed or full standard output still gets the status;
  // whoever reads standard error learns that the line was lost, and what it said.
  if (err != 0) {
    logging::diagnosticLine(std::string("checks.Return: Could not write the result line: ") +
                            sysError("write", "/dev/stdout", err).text() + ": " +
                            line.substr(0, line.size() - 1));
  }
  runResultHook(status);
  ::_exit(status);
}

void ReturnNoAccount(std::string_view pattern) {
  Return(StatUnknown, fmt::format("No account matches '{}'.", resultText(pattern)));
}

void ReturnPerf(exitStat status, std::string_view message, std::vector<const Metric*> metrics) {
  if (perfdataOn()) Return(status, message, Metrics(std::move(metrics)));
  recordMetrics(metrics);
  Return(status, message);
}

}  // namespace crate_warden::checks
