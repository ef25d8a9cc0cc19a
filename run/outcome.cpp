// SPDX-License-Identifier: MIT
#include "run/outcome.hpp"

#include <utility>

#include <fmt/format.h>

#include "run/deadline.hpp"

namespace crate_warden::run {
namespace {

// The pointers refer to the caller's elements, so the vector must outlive them and must not grow
// meanwhile.
std::vector<const Metric*> pointersTo(const std::vector<Metric>& metrics) {
  std::vector<const Metric*> out;
  out.reserve(metrics.size());
  for (const Metric& m : metrics) out.push_back(&m);
  return out;
}

}  // namespace

Outcome Outcome::answer(exitStat status, std::string message) {
  return Outcome{.status = status, .message = std::move(message)};
}

Outcome Outcome::withPerfdata(exitStat status, std::string message, std::vector<Metric> metrics) {
  return Outcome{.status = status,
                 .message = std::move(message),
                 .perfdata = Perfdata::Always,
                 .metrics = std::move(metrics)};
}

Outcome Outcome::perf(exitStat status, std::string message, std::vector<Metric> metrics) {
  return Outcome{.status = status,
                 .message = std::move(message),
                 .perfdata = Perfdata::Asked,
                 .metrics = std::move(metrics)};
}

Outcome Outcome::noAccount(std::string_view pattern) {
  // The pattern is what a user typed, so it is escaped: "a|b" shows as 'a¦b' and cannot begin
  // performance data.
  return answer(StatUnknown, fmt::format("No account matches '{}'.", resultText(pattern)));
}

Outcome Outcome::completed() {
  return Outcome{.kind = Kind::Completed,
                 .status = StatOK,
                 .message = "Completed successfully. All defined checks pass."};
}

Outcome Outcome::stopped() { return Outcome{.kind = Kind::Stopped, .status = StatUnknown}; }

std::string Outcome::line(bool perfdataOn) const {
  if (kind == Kind::Stopped) return "";
  // When shown, an empty metrics list still yields a bare "|", while nullopt yields none.
  const bool shown = perfdata == Perfdata::Always || (perfdata == Perfdata::Asked && perfdataOn);
  return resultLine(status, message, shown ? Metrics(pointersTo(metrics)) : std::nullopt);
}

void Return(const Outcome& outcome) {
  // Has to come before the switch: a stopped outcome has an empty message, which would otherwise
  // go out as a result line of its own beside the one the deadline's end writes.
  if (outcome.kind == Outcome::Kind::Stopped) awaitEnd();
  // There is no break because each case relies on its call ending the process; a call that came
  // back would run on into the next case.
  switch (outcome.perfdata) {
    case Outcome::Perfdata::None:
      Return(outcome.status, outcome.message);
    case Outcome::Perfdata::Always:
      Return(outcome.status, outcome.message, Metrics(pointersTo(outcome.metrics)));
    case Outcome::Perfdata::Asked:
      ReturnPerf(outcome.status, outcome.message, pointersTo(outcome.metrics));
  }
  Return(outcome.status, outcome.message);
}

}  // namespace crate_warden::run
