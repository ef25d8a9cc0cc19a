// SPDX-License-Identifier: MIT
// One performance-data value: 'label'=value[unit];[warn];[crit];[min];[max].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace crate_warden::run {

/// A number in performance data: written in decimal, or as the shortest float text.
using MetricNumber = std::variant<int64_t, uint64_t, double>;

/// A number as performance data writes it: decimal, or the shortest float text.
std::string metricNumberText(const MetricNumber& n);

/// A warning or critical threshold in the plugin range syntax: a value outside the range
/// alerts ("10" is 0..10, "10:" is 10 and up, "@10:" alerts at 10 and up). A row's thresholds
/// must be the very test its result line makes, so a graphing or alerting tool that reads them
/// agrees with the line: build them with the factories below from that test.
struct MetricRange {
  /// Alerts when the value is above n (or below 0): the range "n".
  template <class N>
    requires std::is_constructible_v<MetricNumber, N>
  MetricRange(N n) : text(metricNumberText(MetricNumber(n))) {}

  /// Alerts when the value is above n: "n" (values below 0 do not occur where it is used).
  static MetricRange above(MetricNumber n);
  /// Alerts when the value is below n: "n:".
  static MetricRange below(MetricNumber n);
  /// Alerts when the value is n or more. For a count (an integer n of at least 1) the plain
  /// range "n-1", which every reader understands; otherwise "@n:".
  static MetricRange atLeast(MetricNumber n);

  std::string text;

 private:
  struct Raw {};
  MetricRange(Raw, std::string t) : text(std::move(t)) {}
};

struct Metric {
  std::string Name;
  std::optional<MetricNumber> Value = {};
  std::string UOM = {};  // written right behind the value ("%")
  std::optional<MetricRange> Warn = {};
  std::optional<MetricRange> Crit = {};
  std::optional<MetricNumber> Min = {};
  std::optional<MetricNumber> Max = {};

  /// The performance-data entry; "" when the name is empty or the value absent.
  std::string String() const;
};

/// The entry of m; "" for a null metric.
std::string metricString(const Metric* m);

}  // namespace crate_warden::run
