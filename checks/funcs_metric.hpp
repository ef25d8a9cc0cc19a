// SPDX-License-Identifier: MIT
// One performance-data value: 'label'=value[unit];[warn];[crit];[min];[max].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace crate_warden::checks {

/// A number in performance data: written in decimal, or as the shortest float text.
using MetricNumber = std::variant<int64_t, uint64_t, double>;

struct Metric {
  std::string Name;
  std::optional<MetricNumber> Value = {};
  std::string UOM = {};  // written right behind the value ("%")
  std::optional<MetricNumber> Warn = {};
  std::optional<MetricNumber> Crit = {};
  std::optional<MetricNumber> Min = {};
  std::optional<MetricNumber> Max = {};

  /// The performance-data entry; "" when the name is empty or the value absent.
  std::string String() const;
};

/// A number as performance data writes it: decimal, or the shortest float text.
std::string metricNumberText(const MetricNumber& n);

/// The entry of m; "" for a null metric.
std::string metricString(const Metric* m);

}  // namespace crate_warden::checks
