// SPDX-License-Identifier: MIT
#include "cmd/crate_warden/dispatch.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "internal/dump.hpp"
#include "ops/cull.hpp"

namespace crate_warden::cli {
namespace {

// Stands in for an operation whose implementation has not landed yet, so the run ends with
// an UNKNOWN result naming it instead of pretending success.
OperationFunc notImplemented(std::string_view name) {
  return [name](internal::Args&, logging::Logger&) -> Result<void> {
    return fail(fmt::format("operation {} is not implemented yet", name));
  };
}

// checksum only shows its group; the configuration file is neither checked nor read.
Result<void> printChecksum(internal::Args& args, logging::Logger&) {
  std::string out = internal::dumpRecord(internal::fieldsOf(std::as_const(args.Cksum))) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = {
      {"check-file-age", notImplemented("check-file-age")},
      {"check-filehandlers", notImplemented("check-filehandlers")},
      {"check-min-usage", notImplemented("check-min-usage")},
      {"check-mount", notImplemented("check-mount")},
      {"check-uptime", notImplemented("check-uptime")},
      {"checksum", printChecksum},
      {"cull",
       [](internal::Args& a, logging::Logger& log) { return ops::Cull(a.ChrootRoot, a.CullOld, log); }},
      {"permissions", notImplemented("permissions")},
      {"summary-report", notImplemented("summary-report")},
  };
  return table;
}

const Operation* findOperation(std::string_view name) {
  for (const auto& op : operations())
    if (op.name == name) return &op;
  return nullptr;
}

}  // namespace crate_warden::cli
