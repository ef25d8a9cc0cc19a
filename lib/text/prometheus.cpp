// SPDX-License-Identifier: MIT
#include "lib/text/prometheus.hpp"

namespace crate_warden::text {

// Copies the text in a single pass over the input, so a backslash added by one escape is never
// escaped again by another.
std::string prometheusEscape(std::string_view s, PromText where) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '"' && where == PromText::LabelValue) {
      out += "\\\"";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace crate_warden::text
