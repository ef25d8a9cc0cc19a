// SPDX-License-Identifier: MIT
// Messages carry names that customers chose. A file name with a line feed or an escape
// sequence must not start a second, made-up line in a log file or a syslog message, nor
// drive the terminal of whoever reads the log; so those destinations write control
// characters escaped. The journal keeps the text as it is: its fields are length-delimited.
#pragma once

#include <string>
#include <string_view>

namespace crate_warden::logging {

/// text with every control character (bytes 0x00-0x1f and 0x7f) written as an escape: "\n",
/// "\r" and "\t" by name, every other one as "\x" and two lower-case hex digits ("\x1b").
/// All other bytes, a backslash and invalid UTF-8 included, stay as they are.
std::string oneLine(std::string_view text);

}  // namespace crate_warden::logging
