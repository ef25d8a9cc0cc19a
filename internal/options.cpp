// SPDX-License-Identifier: MIT
#include "internal/options.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "internal/dump.hpp"
#include "ops/cull.hpp"
#include "ops/permissions/permissions.hpp"
#include "ops/summary.hpp"

namespace crate_warden::internal {
namespace {

template <class R, R Args::*member>
Subcommand sub(std::string_view name, std::vector<std::string_view> aliases, std::string_view description,
               std::string_view argsField, OperationFunc run) {
  return Subcommand{
      name,
      std::move(aliases),
      description,
      argsField,
      [](Args& a) { return fieldsOf(a.*member); },
      [](const Args& a) { return fieldsOf(a.*member); },
      std::move(run),
  };
}

// checksum only shows its group; the configuration file is neither checked nor read.
Result<void> printChecksum(Args& args, logging::Logger&) {
  std::string out = dumpRecord(fieldsOf(std::as_const(args.Cksum))) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      sub<CheckFileAge, &Args::CheckAge>(
          "check-file-age", {"cfa", "c-fa"},
          "Check to ensure there are files newer than this age and return an "
          "Icinga2/IcingAgent check result.",
          "CheckAge",
          [](Args& a, logging::Logger& log) { return checks::FileAge(a.ChrootRoot, a.CheckAge, log); }),
      sub<CheckFileHandlers, &Args::CheckFH>(
          "check-filehandlers", {"check-file-handlers", "cfh", "c-fh", "c-f-h"},
          "Check open file handlers and return an Icinga2/IcingAgent check result.", "CheckFH",
          [](Args& a, logging::Logger& log) { return checks::FileHandlers(a.CheckFH, log); }),
      sub<CheckMinUsage, &Args::CheckMinUse>(
          "check-min-usage", {"cmu", "c-mu"},
          "Check minimum usage and return an Icinga2/IcingAgent check result.", "CheckMinUse",
          [](Args& a, logging::Logger& log) { return checks::MinUsage(a.ChrootRoot, a.CheckMinUse, log); }),
      sub<CheckMount, &Args::CheckMnt>(
          "check-mount", {"cm", "c-m"}, "Check a mount and return an Icinga2/IcingAgent check result.",
          "CheckMnt",
          [](Args& a, logging::Logger& log) { return checks::Mount(a.CheckMnt.Mount, a.CheckMnt, log); }),
      sub<CheckUptime, &Args::CheckUptime>(
          "check-uptime", {"cu", "c-u"},
          "Check maximum uptime and return an Icinga2/IcingAgent check result.", "CheckUptime",
          [](Args& a, logging::Logger& log) { return checks::Uptime(a.CheckUptime, log); }),
      sub<Cksum, &Args::Cksum>("checksum", {"cksum", "hash"}, "Generate checksums for files.", "Cksum",
                               printChecksum),
      sub<Cull, &Args::CullOld>(
          "cull", {"prune", "trim"}, "Cull/prune/trim old backups past a certaion age.", "CullOld",
          [](Args& a, logging::Logger& log) { return ops::Cull(a.ChrootRoot, a.CullOld, log); }),
      sub<Perms, &Args::Perms>(
          "permissions", {"perms"},
          "Enforce/fix permissions (and optionally immutability), and optionally return "
          "an Icinga2/IcingAgent check result.",
          "Perms",
          [](Args& a, logging::Logger& log) { return ops::Permissions(a.ChrootRoot, a.Perms, log); }),
      sub<Summary, &Args::Summary>(
          "summary-report", {"summary", "sum", "report", "usage"},
          "Generate a storage usage/capacity/average sizes report.", "Summary",
          [](Args& a, logging::Logger& log) { return ops::Summary(a.ChrootRoot, a.Summary, log); }),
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
