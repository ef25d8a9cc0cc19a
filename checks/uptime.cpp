// SPDX-License-Identifier: MIT
#include <chrono>

#include "checks/checks.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::checks {

// Compares the host's uptime with a required critical limit and an optional warning limit.
// startUptime only logs, so that its line comes before any validation error; Uptime then reads the
// boot time and the uptime, and builds the metric and the message. A failed read is logged and
// returned as the run's error, with no outcome.
Result<void> startUptime(run::Context& ctx) {
  ctx.log.Debug("checks.Uptime: Checking uptime.");
  return {};
}

Result<run::Outcome> Uptime(const internal::CheckUptime& args, run::Context& ctx, const sysinfo::Host& host) {
  logging::Logger& log = ctx.log;
  // Set before the first read, so a run that the deadline ends here can say what it was doing.
  ctx.deadline.setPhase("reading the boot time and uptime");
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
    // The limit is given in seconds, like the metric's value, and as a double so that a fraction
    // survives: 90 minutes becomes 5400, 1500 ms becomes 1.5.
    return run::MetricRange::above(std::chrono::duration_cast<std::chrono::duration<double>>(d).count());
  };
  std::vector<run::Metric> perf{{
      .Name = "uptime",
      .Value = run::MetricNumber{int64_t{*up}},
      .UOM = "s",
      .Warn = args.MaxUptimeWarn ? std::optional(longerThan(*args.MaxUptimeWarn)) : std::nullopt,
      .Crit = longerThan(args.MaxUptimeCrit),
      .Min = int64_t{0},
  }};
  // The critical limit is tested first, so an uptime past both limits is CRIT. With a warning at
  // 1h and critical at 2h, 3h is CRIT, 90 minutes is WARN and exactly 1h is still OK.
  if (uptime > args.MaxUptimeCrit)
    return run::Outcome::perf(
        run::StatCrit,
        fmt::format("The current uptime ('{}', boot time '{}') is greater than the maximum allowed "
                    "uptime ('{}')!",
                    upText, bootText, critText),
        std::move(perf));
  // The warning limit may be absent, so it is read and formatted only inside this branch, which
  // returns either way.
  if (args.MaxUptimeWarn) {
    const std::string warnText = text::formatDuration(*args.MaxUptimeWarn);
    if (uptime > *args.MaxUptimeWarn)
      return run::Outcome::perf(
          run::StatWarn,
          fmt::format("The current uptime ('{}', boot time '{}') is greater than the soft maximum "
                      "allowed uptime ('{}').",
                      upText, bootText, warnText),
          std::move(perf));
    return run::Outcome::perf(
        run::StatOK,
        fmt::format("The current uptime ('{}', boot time '{}') is less than the maximum uptime ('{}', "
                    "warn uptime '{}').",
                    upText, bootText, critText, warnText),
        std::move(perf));
  }
  // Reached only without a warning limit, so the message names the critical one alone.
  return run::Outcome::perf(
      run::StatOK,
      fmt::format("The current uptime ('{}', boot time '{}') is less than the maximum uptime ('{}').", upText,
                  bootText, critText),
      std::move(perf));
}

}  // namespace crate_warden::checks
