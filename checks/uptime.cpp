// SPDX-License-Identifier: MIT
#include <chrono>

#include "checks/checks.hpp"
#include "internal/validate.hpp"
#include "lib/text/text.hpp"
#include "run/deadline.hpp"
#include "run/funcs.hpp"

namespace crate_warden::checks {

Result<void> Uptime(internal::CheckUptime& args, logging::Logger& log, const sysinfo::Host& host) {
  log.Debug("checks.Uptime: Checking uptime.");

  if (auto v = internal::Validate(args); !v) {
    log.Err("checks.Uptime: Received error validating arguments: {}", v.error().text());
    return v;
  }
  run::setPhase("reading the boot time and uptime");
  auto boot = host.bootTime();
  if (!boot) {
    log.Err("checks.Uptime: Received error fetching boot time: {}", boot.error().text());
    return fail(boot.error());
  }
  auto up = sysinfo::uptime();
  if (!up) {
    log.Err("checks.Uptime: Received error fetching uptime: {}", up.error().text());
    return fail(up.error());
  }

  const text::Duration uptime = std::chrono::seconds(*up);
  const std::string upText = text::formatDuration(uptime);
  const std::string bootText = text::formatTime(text::Time{*boot, 0, std::nullopt});
  const std::string critText = text::formatDuration(args.MaxUptimeCrit);
  log.Debug("checks.Uptime: Uptime is {} from {}.", upText, bootText);

  // The line's test is "longer than": the plain range up to the limit.
  auto longerThan = [](text::Duration d) {
    return run::MetricRange::above(std::chrono::duration_cast<std::chrono::duration<double>>(d).count());
  };
  const run::Metric upMetric{
      .Name = "uptime",
      .Value = run::MetricNumber{int64_t{*up}},
      .UOM = "s",
      .Warn = args.MaxUptimeWarn ? std::optional(longerThan(*args.MaxUptimeWarn)) : std::nullopt,
      .Crit = longerThan(args.MaxUptimeCrit),
      .Min = int64_t{0}};
  const std::vector<const run::Metric*> perf{&upMetric};
  if (uptime > args.MaxUptimeCrit)
    run::ReturnPerf(
        run::StatCrit,
        fmt::format("The current uptime ('{}', boot time '{}') is greater than the maximum allowed "
                    "uptime ('{}')!",
                    upText, bootText, critText),
        perf);
  if (args.MaxUptimeWarn) {
    const std::string warnText = text::formatDuration(*args.MaxUptimeWarn);
    if (uptime > *args.MaxUptimeWarn)
      run::ReturnPerf(
          run::StatWarn,
          fmt::format("The current uptime ('{}', boot time '{}') is greater than the soft maximum "
                      "allowed uptime ('{}').",
                      upText, bootText, warnText),
          perf);
    run::ReturnPerf(
        run::StatOK,
        fmt::format("The current uptime ('{}', boot time '{}') is less than the maximum uptime ('{}', "
                    "warn uptime '{}').",
                    upText, bootText, critText, warnText),
        perf);
  }
  run::ReturnPerf(
      run::StatOK,
      fmt::format("The current uptime ('{}', boot time '{}') is less than the maximum uptime ('{}').", upText,
                  bootText, critText),
      perf);
}

}  // namespace crate_warden::checks
