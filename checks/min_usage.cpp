// SPDX-License-Identifier: MIT
#include "checks/checks.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/sysinfo/disk_usage.hpp"

namespace crate_warden::checks {

// Reports CRIT when the filesystem holding a tree is less full than a required percentage.
// startMinUsage runs first and returns the canonical path, which MinUsage takes to read the usage
// and choose the status. Either step logs its error and passes it on instead of giving an outcome.
Result<std::string> startMinUsage(const std::string& root, run::Context& ctx) {
  ctx.log.Debug("checks.MinUsage: Checking usage for root path '{}'.", root);

  std::string path = root;
  while (path.ends_with('/')) path.pop_back();
  // RealPath rewrites path in place, so this copy keeps the name to show in the phase and the
  // error.
  const std::string given = path;
  ctx.deadline.setPhase(fmt::format("reading the usage of '{}'", given));
  if (auto r = path_helpers::RealPath(path); !r) {
    ctx.log.Err("checks.MinUsage: Error canonizing root path '{}': {}.", given, r.error().text());
    return fail(r.error());
  }
  return path;
}

Result<run::Outcome> MinUsage(const std::string& path, const internal::CheckMinUsage& args,
                              run::Context& ctx) {
  auto usage = sysinfo::diskUsage(path);
  if (!usage) {
    ctx.log.Err("checks.MinUsage: Received error getting usage for '{}': {}", path, usage.error().text());
    return fail(usage.error());
  }
  // Built before the status is chosen, so OK and CRIT carry the same figures.
  std::vector<run::Metric> perf{
      {.Name = "used", .Value = usage->Used, .UOM = "B", .Min = int64_t{0}, .Max = usage->Total},
      {.Name = "used_percent",
       .Value = usage->UsedPercent,
       .UOM = "%",
       .Crit = run::MetricRange::below(args.Percent),  // CRIT below the minimum
       .Min = int64_t{0},
       .Max = int64_t{100}},
  };
  // The unrounded value is compared: with a minimum of 10, 9.996 is CRIT although the message
  // shows 10.00%, and exactly 10 is OK.
  if (usage->UsedPercent < args.Percent)
    return run::Outcome::perf(run::StatCrit,
                              fmt::format("Storage at '{}' is at {:.2f}% used; less than {:f}%!", path,
                                          usage->UsedPercent, args.Percent),
                              std::move(perf));
  return run::Outcome::perf(
      run::StatOK,
      fmt::format("Storage at '{}' is at {:.2f}% used (more than threshold of {:.2f}%).", path,
                  usage->UsedPercent, args.Percent),
      std::move(perf));
}

}  // namespace crate_warden::checks
