// SPDX-License-Identifier: MIT
// The entry routine: parse, version, logger, root validation, one operation, result line.
#pragma once

#include <string>
#include <vector>

namespace crate_warden::cli {

/// Runs the program with argv (argv[0] is the program name). Returns the exit status when the
/// run ends by returning (help, missing subcommand, --version, --detail); every other way out
/// ends the process itself (result line, fatal stop, invalid root options).
int runMain(const std::vector<std::string>& argv);

}  // namespace crate_warden::cli
