// SPDX-License-Identifier: MIT
#include "checks/checks.hpp"
#include "internal/validate.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/sysinfo/disk_usage.hpp"
#include "run/deadline.hpp"
#include "run/funcs.hpp"

namespace crate_warden::checks {

Result<void> MinUsage(const std::string& root, internal::CheckMinUsage& args, logging::Logger& log) {
  log.Debug("checks.MinUsage: Checking usage for root path '{}'.", root);

  std::string path = root;
  while (path.ends_with('/')) path.pop_back();
  const std::string given = path;
  run::setPhase(fmt::format("reading the usage of '{}'", given));
  if (auto r = path_helpers::RealPath(path); !r) {
    log.Err("checks.MinUsage: Error canonizing root path '{}': {}.", given, r.error().text());
    return r;
  }
  if (auto v = internal::Validate(args); !v) {
    log.Err("checks.MinUsage: Received error validating arguments: {}", v.error().text());
    return v;
  }
  auto usage = sysinfo::diskUsage(path);
  if (!usage) {
    log.Err("checks.MinUsage: Received error getting usage for '{}': {}", path, usage.error().text());
    return fail(usage.error());
  }
  const run::Metric used{
      .Name = "used", .Value = usage->Used, .UOM = "B", .Min = int64_t{0}, .Max = usage->Total};
  const run::Metric usedPercent{.Name = "used_percent",
                                .Value = usage->UsedPercent,
                                .UOM = "%",
                                .Crit = run::MetricRange::below(args.Percent),  // CRIT below the minimum
                                .Min = int64_t{0},
                                .Max = int64_t{100}};
  const std::vector<const run::Metric*> perf{&used, &usedPercent};
  if (usage->UsedPercent < args.Percent)
    run::ReturnPerf(run::StatCrit,
                    fmt::format("Storage at '{}' is at {:.2f}% used; less than {:f}%!", path,
                                usage->UsedPercent, args.Percent),
                    perf);
  run::ReturnPerf(run::StatOK,
                  fmt::format("Storage at '{}' is at {:.2f}% used (more than threshold of {:.2f}%).", path,
                              usage->UsedPercent, args.Percent),
                  perf);
}

}  // namespace crate_warden::checks
