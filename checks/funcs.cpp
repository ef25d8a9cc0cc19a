// SPDX-License-Identifier: MIT
#include "checks/funcs.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>

#include <unistd.h>

namespace crate_warden::checks {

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
  std::string line = resultLine(status, message, metrics) + '\n';
  // Whatever was printed before (help, printouts) must precede the result line.
  std::cout.flush();
  std::fflush(stdout);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::_exit(status);
}

}  // namespace crate_warden::checks
