// SPDX-License-Identifier: MIT
// The deadline of a run (--timeout): storage that stops answering must not keep a check or an
// operation running past the time its caller waits for it, and a run ended by its deadline
// leaves things as they were. A termination signal (SIGTERM, SIGINT, SIGHUP, SIGQUIT: what
// `systemctl stop`, an agent's own timeout and a terminal send) ends a run the same way.
//
// At the deadline a watchdog thread ends the run in order:
//   1. it claims the end (a Return already under way keeps it) and marks the run stopped: from
//      then on no removal, fix or report write starts (stopped(), InFlight);
//   2. it waits, at most kActionGrace, for the actions in flight to finish: a removal or fix
//      that lifted inode flags puts them back as its last step;
//   3. it runs the registered hooks (a log line saying how far the run got, the removal of a
//      report's temporary file), newest first and together given at most kHookGrace;
//   4. it hands the status to the result hook (the metrics file), then writes the line the run
//      was armed with and ends the process; in a supervised run whose hook is still held by
//      hung storage (a temporary file's removal), the process first lets go of its standard output and error
//      and waits for the hooks, so that it removes its temporary files when the storage answers
//      and writes nothing to its caller after the line (awaitDeadlineHooks).
// Nothing on this path takes a lock that a worker, the logger or a writer may hold across a
// system call: the counters are atomics, the hooks run in a thread of their own that the
// watchdog does not wait for beyond the grace, and the hook list's lock is only held for list
// operations. A thread blocked in the kernel on hung storage cannot be woken: its lifted flags
// stay lifted, and the process may not end while it is held (a FUSE request that its daemon has
// taken is waited for even after SIGKILL). That is why runs with a deadline are supervised by a
// parent process that answers the caller by itself (run/supervisor.hpp).
// Nothing already done is undone: removals and fixes made before the deadline stay made. In a
// supervised run, an action that the storage held past the grace finishes after the caller had
// its answer, and the run says so before it ends (awaitLateActions).
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/text/text.hpp"
#include "run/funcs.hpp"

namespace crate_warden::run {

/// What the run is doing, for the result line of a run that times out ("reading the mount
/// table", "walking '/data'"): a short phrase that completes "… while <phase>.". Any thread.
void setPhase(std::string what);
/// The phase last set; "starting" before any. Takes no lock.
std::string phase();
/// Moves the phase to memory shared with processes forked from now on, so that a supervising
/// parent reads the phase its child last set. Call before the fork, with one thread running.
void sharePhase();

/// How long the end waits for the actions in flight at the deadline.
inline constexpr std::chrono::milliseconds kActionGrace{250};
/// How long the deadline hooks may take together before the result line is written anyway
/// (a hook that touches hung storage blocks).
inline constexpr std::chrono::milliseconds kHookGrace{200};

/// True once the deadline has passed: no new removal, fix or report write may start.
bool stopped();

/// One action that changes the filesystem (a batch of removals or fixes), counted while it
/// runs so that the deadline's end waits for it to finish what it started (put lifted flags
/// back). Create it before the action and check refused() (or stopped() before each step of a
/// batch): counting first and checking after is what keeps an action from slipping past the
/// end unseen.
class InFlight {
 public:
  InFlight();
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  /// The deadline has passed: the action must not start.
  bool refused() const { return stopped(); }
};

/// Never returns: for a thread that finds the run stopped and has nothing left to do but let
/// the deadline's end finish the run (an operation returns Outcome::stopped() instead, and the
/// entry waits here).
[[noreturn]] void awaitEnd();

/// Work to do at the deadline, registered for the lifetime of this object. The hook runs in a
/// thread of the deadline while the run's own threads go on or stay blocked: it reads only what
/// is safe to read from another thread (atomics, values fixed before registration). A hook
/// registered after the deadline passed is not run. The destructor waits while the hook runs.
class DeadlineHook {
 public:
  explicit DeadlineHook(std::function<void()> hook);
  ~DeadlineHook();
  DeadlineHook(const DeadlineHook&) = delete;
  DeadlineHook& operator=(const DeadlineHook&) = delete;

  struct Slot;

 private:
  std::shared_ptr<Slot> slot_;
};

/// The last step of a supervised run's end, once its line is handed to the supervising parent
/// (an unsupervised run's exit status is its caller's answer: it does not wait).
/// When the deadline's hooks still run, standard output and error are pointed at /dev/null
/// (nothing reaches the caller after its answer) and the hooks are waited for, however long the
/// storage holds them. Returns at once in every other case.
void awaitDeadlineHooks();

/// Work for the end of a supervised run whose deadline fell while actions were still in flight
/// (held by the storage past kActionGrace): run once the storage has let them finish, after the
/// caller had its answer. It says what completed after the deadline (the log, the figures) and
/// returns whether anything did. Registered for the object's lifetime: an operation hands it to
/// its run's context (Context::afterDeadline), which keeps it, and what it references, after the
/// operation found the run stopped and returned.
class LateHook {
 public:
  explicit LateHook(std::function<bool()> hook);
  ~LateHook();
  LateHook(const LateHook&) = delete;
  LateHook& operator=(const LateHook&) = delete;

 private:
  std::shared_ptr<std::function<bool()>> fn_;
};

/// The end of a supervised run that its deadline stopped, once its line is handed to the parent:
/// the actions still in flight are waited for (standard output and error pointed at /dev/null),
/// however long the storage holds them (a removal or fix finishes all its steps); then the late
/// hooks run, and when one says that something completed after the deadline, the result hook
/// runs again with status, so that the metrics file holds the final counts. Returns at once in
/// every other case.
void awaitLateActions(int status);

/// "Timed out after <within> while <phase>.": what a run that its deadline ended says, in its
/// result line (phase through resultText) and in its log (phase as it is).
std::string timedOutMessage(std::string_view within, std::string_view phase);

/// Builds the result message at the deadline from the phase the run was in. The message is
/// written as it is (see Return).
using DeadlineMessage = std::function<std::string(const std::string& phase)>;

/// The termination signals that end a run in order, as its deadline does.
inline constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

/// Blocks the termination signals in the calling thread and so in every thread and process it
/// starts from then on. Call first, while the process has one thread: a signal that comes
/// before armEndSignals waits for it.
void blockEndSignals();
/// Unblocks them in the calling thread (the supervising parent, which handles them itself).
void unblockEndSignals();

/// Starts the thread that takes the termination signals: the first ends the run in order, as
/// the deadline does, with the line UNKNOWN: message(signal, phase()). Later ones change
/// nothing. Call once, after blockEndSignals, in the process that does the run's work.
void armEndSignals(std::function<std::string(int sig, const std::string& phase)> message);

/// The signal that is ending the run; 0 while none has come (a deadline ends it).
int endSignal();

/// "SIGTERM" for SIGTERM.
std::string signalName(int sig);
/// "Stopped by SIGTERM while <phase>.": what a run that a termination signal ended says.
std::string stoppedMessage(int sig, std::string_view phase);

/// Starts the watchdog: at `at`, the run ends as the top of this file says, through the line
/// resultLine(status, message(phase())). Armed at most once per process; there is no disarming,
/// as every run ends through Return or the entry routine.
void armDeadline(std::chrono::steady_clock::time_point at, exitStat status, DeadlineMessage message);
/// The same, `after` from now.
void armDeadline(text::Duration after, exitStat status, DeadlineMessage message);

}  // namespace crate_warden::run
