// SPDX-License-Identifier: MIT
// The program's subcommands: names, aliases, descriptions, the group of Args each fills, the
// check or operation that runs it and what a run that its deadline ends answers. The table
// lives at the entry because it is the one place that knows every check and operation; the
// parser, the help text, the dumps, the documentation generator and the command-line fuzzer
// are handed it.
#pragma once

#include <string_view>

#include "internal/options.hpp"

namespace crate_warden::cli {

/// Every subcommand, in the order of their groups in Args.
internal::Subcommands subcommands();

/// The subcommand whose primary name or alias is word; nullptr when none.
const internal::Subcommand* findSubcommand(std::string_view word);

}  // namespace crate_warden::cli
