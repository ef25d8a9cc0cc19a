// SPDX-License-Identifier: MIT
#include "internal/options.hpp"

#include <algorithm>

namespace crate_warden::internal {
namespace {

template <class R, R Args::*member>
Subcommand sub(std::string_view name, std::vector<std::string_view> aliases, std::string_view description,
               std::string_view argsField) {
  return Subcommand{
      name,
      std::move(aliases),
      description,
      argsField,
      [](Args& a) { return fieldsOf(a.*member); },
      [](const Args& a) { return fieldsOf(a.*member); },
  };
}

}  // namespace

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      sub<CheckFileAge, &Args::CheckAge>("check-file-age", {"cfa", "c-fa"},
                                         "Check to ensure there are files newer than this age and return an "
                                         "Icinga2/IcingAgent check result.",
                                         "CheckAge"),
      sub<CheckFileHandlers, &Args::CheckFH>(
          "check-filehandlers", {"check-file-handlers", "cfh", "c-fh", "c-f-h"},
          "Check open file handlers and return an Icinga2/IcingAgent check result.", "CheckFH"),
      sub<CheckMinUsage, &Args::CheckMinUse>(
          "check-min-usage", {"cmu", "c-mu"},
          "Check minimum usage and return an Icinga2/IcingAgent check result.", "CheckMinUse"),
      sub<CheckMount, &Args::CheckMnt>("check-mount", {"cm", "c-m"},
                                       "Check a mount and return an Icinga2/IcingAgent check result.",
                                       "CheckMnt"),
      sub<CheckUptime, &Args::CheckUptime>(
          "check-uptime", {"cu", "c-u"},
          "Check maximum uptime and return an Icinga2/IcingAgent check result.", "CheckUptime"),
      sub<Cksum, &Args::Cksum>("checksum", {"cksum", "hash"}, "Generate checksums for files.", "Cksum"),
      sub<Cull, &Args::CullOld>("cull", {"prune", "trim"}, "Cull/prune/trim old backups past a certaion age.",
                                "CullOld"),
      sub<Perms, &Args::Perms>("permissions", {"perms"},
                               "Enforce/fix permissions (and optionally immutability), and optionally return "
                               "an Icinga2/IcingAgent check result.",
                               "Perms"),
      sub<Summary, &Args::Summary>("summary-report", {"summary", "sum", "report", "usage"},
                                   "Generate a storage usage/capacity/average sizes report.", "Summary"),
  };
  return table;
}

const Subcommand* findSubcommand(std::string_view word) {
  for (const auto& s : subcommands()) {
    if (s.name == word || std::ranges::find(s.aliases, word) != s.aliases.end()) return &s;
  }
  return nullptr;
}

}  // namespace crate_warden::internal
