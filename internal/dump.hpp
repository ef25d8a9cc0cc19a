// SPDX-License-Identifier: MIT
// Text renderings of option records: the typed multi-line dump (debug log, checksum printout)
// and the one-line source-like form used in error log lines.
#pragma once

#include <string>

#include "internal/options.hpp"

namespace crate_warden::internal {

/// "(internal.Cksum) {\n CfgPath: (string) (len=3) \"abc\"\n}": every field with its type and
/// value, one per line, fields separated by commas. indent is the depth of nested records.
std::string dumpRecord(const ConstGroup& g, int indent = 0);

/// The whole of args: the root fields under Common, then the group of every one of commands.
std::string dumpArgs(Subcommands commands, const Args& args);

/// "internal.CheckUptime{MaxUptimeCrit:1h0m0s, MaxUptimeWarn:nil}".
std::string goSyntax(const ConstGroup& g);

}  // namespace crate_warden::internal
