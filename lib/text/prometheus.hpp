// SPDX-License-Identifier: MIT
// The escapes of the Prometheus text format, which the metrics file is written in.
#pragma once

#include <string>
#include <string_view>

namespace crate_warden::text {

/// Where a text stands in the Prometheus text format: each place escapes its own set.
enum class PromText { Help, LabelValue };

/// s as the Prometheus text format writes it: a backslash as "\\" and a line feed as "\n",
/// and in a label value also the double quote as "\"". Every other byte stays as it is.
std::string prometheusEscape(std::string_view s, PromText where);

}  // namespace crate_warden::text
