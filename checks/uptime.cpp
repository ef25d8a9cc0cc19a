// SPDX-License-Identifier: MIT
#include <chrono>

#include "checks/checks.hpp"
#include "checks/deadline.hpp"
#include "checks/funcs.hpp"
#include "internal/validate.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::checks {

Result<void> Uptime(internal::CheckUptime& args, logging::Logger& log, const sysinfo::Host& host) {
  (void)log.Debug("checks.Uptime: Checking uptime.");

  if (auto v = internal::Validate(args); !v) {
    (void)log.Err("checks.Uptime: Received error validating arguments: {}", v.error().text());
    return v;
  }
  setPhase("reading the boot time and uptime");
  auto boot = host.bootTime();
  if (!boot) {
    (void)log.Err("checks.Uptime: Received error fetching boot time: {}", boot.error().text());
    return fail(boot.error());
  }
  auto up = sysinfo::uptime();
  if (!up) {
    (void)log.Err("checks.Uptime: Received error fetching uptime: {}", up.error().text());
    return fail(up.error());
  }

  const text::Duration uptime = std::chrono::seconds(*up);
  const std::string upText = text::formatDuration(uptime);
  const std::string bootText = text::formatTime(text::Time{*boot, 0, std::nullopt});
  const std::string critText = text::formatDuration(args.MaxUptimeCrit);
  (void)log.Debug("checks.Uptime: Uptime is {} from {}.", upText, bootText);

  if (uptime > args.MaxUptimeCrit)
    Return(StatCrit,
           fmt::format("The current uptime ('{}', boot time '{}') is greater than the maximum allowed "
                       "uptime ('{}')!",
                       upText, bootText, critText));
  if (args.MaxUptimeWarn) {
    const std::string warnText = text::formatDuration(*args.MaxUptimeWarn);
    if (uptime > *args.MaxUptimeWarn)
      Return(StatWarn,
             fmt::format("The current uptime ('{}', boot time '{}') is greater than the soft maximum "
                         "allowed uptime ('{}').",
                         upText, bootText, warnText));
    Return(StatOK,
           fmt::format("The current uptime ('{}', boot time '{}') is less than the maximum uptime ('{}', "
                       "warn uptime '{}').",
                       upText, bootText, critText, warnText));
  }
  Return(StatOK,
         fmt::format("The current uptime ('{}', boot time '{}') is less than the maximum uptime ('{}').",
                     upText, bootText, critText));
}

}  // namespace crate_warden::checks
