// SPDX-License-Identifier: MIT
// The help text of the root command and of each subcommand.
#pragma once

#include <string>
#include <string_view>

#include "internal/options.hpp"

namespace crate_warden::internal {

/// The option every command has: -h, --help.
const OptionInfo& helpOption();

/// The help text for chosen, one of commands (nullptr: no subcommand yet), wrapped to width columns, without
/// a final line feed.
std::string helpText(Subcommands commands, const Subcommand* chosen, std::string_view programName, int width);

/// The column count of the terminal on standard input, 80 when it is not a terminal.
int terminalWidth();

/// Words of "a, b, c or d": all but the last joined by ", ", then " or " and the last.
std::string joinOr(const std::vector<std::string_view>& words);

}  // namespace crate_warden::internal
