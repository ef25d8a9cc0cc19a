// SPDX-License-Identifier: MIT
#include "run/funcs_metric.hpp"

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace crate_warden::run {
// Turns numbers, thresholds and whole metrics into performance-data text. The range factories
// build finished text and pass it through the private Raw constructor, and String puts the pieces
// together.
std::string metricNumberText(const MetricNumber& n) {
  return std::visit(
      [](auto v) -> std::string {
        if constexpr (std::is_same_v<decltype(v), double>)
          return text::formatFloat(v);
        else
          return fmt::format("{}", v);
      },
      n);
}

MetricRange MetricRange::above(MetricNumber n) { return MetricRange(Raw{}, metricNumberText(n)); }

MetricRange MetricRange::below(MetricNumber n) { return MetricRange(Raw{}, metricNumberText(n) + ":"); }

MetricRange MetricRange::atLeast(MetricNumber n) {
  // A count of 5 gives "4", which alerts from 5 up. Zero skips both branches, as an unsigned 0 - 1
  // would wrap, and gives "@0:". Doubles skip them too: for 2.5, "1.5" would already alert at 2.
  if (const auto* i = std::get_if<int64_t>(&n); i != nullptr && *i >= 1)
    return MetricRange(Raw{}, metricNumberText(*i - 1));
  if (const auto* u = std::get_if<uint64_t>(&n); u != nullptr && *u >= 1)
    return MetricRange(Raw{}, metricNumberText(*u - 1));
  return MetricRange(Raw{}, "@" + metricNumberText(n) + ":");
}

namespace {

std::string optionalText(const std::optional<MetricNumber>& n) {
  return n ? metricNumberText(*n) : std::string();
}

std::string optionalText(const std::optional<MetricRange>& r) { return r ? r->text : std::string(); }

}  // namespace

std::string Metric::String() const {
  if (Name.empty() || !Value) return "";
  // Absent fields stay empty but keep their semicolons: a value of 1 with unit "%" and warning 80
  // gives 'a'=1%;80;;;
  return fmt::format("'{}'={}{};{};{};{};{}", Name, metricNumberText(*Value), UOM, optionalText(Warn),
                     optionalText(Crit), optionalText(Min), optionalText(Max));
}

std::string metricString(const Metric* m) { return m ? m->String() : std::string(); }

}  // namespace crate_warden::run
