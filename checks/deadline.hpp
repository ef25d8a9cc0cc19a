// SPDX-License-Identifier: MIT
// The deadline of a run (--timeout): storage that stops answering must not keep a check or an
// operation running past the time its caller waits for it.
//
// A thread blocked in a call on a hung network filesystem cannot be woken from inside the
// process, so nothing is cancelled: a watchdog thread sleeps until the deadline and then ends
// the whole run itself. It runs the registered deadline hooks (a log line saying how far the run
// got, the removal of a report's temporary file), newest first and together given at most
// kHookGrace, and ends through Return with the result line the run was armed with. Calls still
// blocked in the kernel end when the process exits (the kernel's network clients wait killably).
// Nothing already done is undone: removals and fixes made before the deadline stay made.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <string>

#include "checks/funcs.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::checks {

/// What the run is doing, for the result line of a run that times out ("reading the mount
/// table", "walking '/data'"): a short phrase that completes "… while <phase>.". Any thread.
void setPhase(std::string what);
/// The phase last set; "starting" before any.
std::string phase();

/// How long the deadline hooks may take together before the result line is written anyway
/// (a hook that touches hung storage blocks).
inline constexpr std::chrono::milliseconds kHookGrace{300};

/// Work to do at the deadline, registered for the lifetime of this object. The hook runs in the
/// watchdog thread while the run's own threads go on or stay blocked: it reads only what is
/// safe to read from another thread (atomics, values fixed before registration).
class DeadlineHook {
 public:
  explicit DeadlineHook(std::function<void()> hook);
  ~DeadlineHook();
  DeadlineHook(const DeadlineHook&) = delete;
  DeadlineHook& operator=(const DeadlineHook&) = delete;

 private:
  std::list<std::function<void()>>::iterator it_;
};

/// Builds the result message at the deadline from the phase the run was in. The message is
/// written as it is (see Return).
using DeadlineMessage = std::function<std::string(const std::string& phase)>;

/// Starts the watchdog: once `after` has passed, the hooks run and the run ends through
/// Return(status, message(phase())). Armed at most once per process; there is no disarming,
/// as every run ends through Return or the entry routine.
void armDeadline(text::Duration after, exitStat status, DeadlineMessage message);

}  // namespace crate_warden::checks
