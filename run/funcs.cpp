// SPDX-License-Identifier: MIT
#include "run/funcs.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <sys/prctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "errs/error.hpp"
#include "lib/logging/diagnostic.hpp"
#include "lib/logging/status_line.hpp"
#include "lib/text/text.hpp"
#include "run/deadline.hpp"
#include "run/figures.hpp"

namespace crate_warden::run {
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

std::atomic<int> resultPipe{-1};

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

bool claimEnd() noexcept {
  // The run's own thread and the deadline's watchdog may both end the run: the first one
  // writes its line, the other waits for the process to end.
  static std::atomic_flag ending;
  return !ending.test_and_set();
}

void writeResultLine(std::string_view line, std::optional<std::chrono::steady_clock::time_point> until) {
  logging::beforeStandardWrite();
  flushStandardOutput();
  std::string_view rest = line;
  int err = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR && (!until || std::chrono::steady_clock::now() < *until)) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A monitoring agent that reads a closed or full standard output still gets the status;
  // whoever reads standard error learns that the line was lost, and what it said.
  if (err != 0) {
    std::string_view shown = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    logging::diagnosticLine(std::string("checks.Return: Could not write the result line: ") +
                            sysError("write", "/dev/stdout", err).text() + ": " + std::string(shown));
  }
}

void sendResultsTo(int fd) { resultPipe.store(fd); }

std::string encodeResult(exitStat status, std::string_view line) {
  const auto s = static_cast<int32_t>(status);
  const auto n = static_cast<uint32_t>(line.size());
  std::string out(sizeof s + sizeof n, '\0');
  std::memcpy(out.data(), &s, sizeof s);
  std::memcpy(out.data() + sizeof s, &n, sizeof n);
  out += line;
  return out;
}

bool decodeResult(std::string& buf, exitStat& status, std::string& line) {
  int32_t s = 0;
  uint32_t n = 0;
  if (buf.size() < sizeof s + sizeof n) return false;
  std::memcpy(&s, buf.data(), sizeof s);
  std::memcpy(&n, buf.data() + sizeof s, sizeof n);
  if (buf.size() - sizeof s - sizeof n < n) return false;
  status = s;
  line = buf.substr(sizeof s + sizeof n, n);
  buf.erase(0, sizeof s + sizeof n + n);
  return true;
}

void endClaimed(exitStat status, std::string_view message, const Metrics& metrics, bool figuresFirst) {
  if (metrics) recordMetrics(*metrics);
  if (figuresFirst) runResultHook(status);
  std::string line = resultLine(status, message, metrics) + '\n';
  if (const int fd = resultPipe.load(); fd >= 0) {
    // The supervising parent writes the line; what this process printed before goes first, and
    // a status line on this process's terminal goes away as if the line were written here.
    logging::beforeStandardWrite();
    // Nothing starts any more that must die with the parent: what is left (the metrics file of a
    // run that ended normally) may finish after the parent has answered.
    flushStandardOutput();
    ::prctl(PR_SET_PDEATHSIG, 0);
    const std::string msg = encodeResult(status, line);
    std::string_view rest = msg;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the parent is gone: nobody reads the line
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } else {
    writeResultLine(line);
  }
  if (!figuresFirst) runResultHook(status);
  // Supervised, the caller has its answer from the parent: a temporary file's removal that hung
  // storage holds is waited for, and so are the removals and fixes it held at the deadline.
  // Unsupervised, this process's exit status is the answer.
  if (resultPipe.load() >= 0) {
    awaitDeadlineHooks();
    awaitLateActions(status);
  }
  ::_exit(status);
}

void Return(exitStat status, std::string_view message, const Metrics& metrics) {
  if (!claimEnd()) {
    for (;;) ::pause();
  }
  endClaimed(status, message, metrics, false);
}

void ReturnPerf(exitStat status, std::string_view message, std::vector<const Metric*> metrics) {
  if (perfdataOn()) Return(status, message, Metrics(std::move(metrics)));
  recordMetrics(metrics);
  Return(status, message);
}

}  // namespace crate_warden::run
