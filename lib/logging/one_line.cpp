// SPDX-License-Identifier: MIT
#include "lib/logging/one_line.hpp"

#include "lib/text/text.hpp"

namespace crate_warden::logging {

// Hands the text to text::escapeControls, which alone decides what gets escaped.
std::string oneLine(std::string_view text) { return text::escapeControls(text); }

}  // namespace crate_warden::logging
