// SPDX-License-Identifier: MIT
// What a check or an operation gets from the run it is part of, instead of reaching for the
// process's state: the log, the deadline, the sink for its figures, and a place for what its
// deadline hooks reference, which must outlive the operation when the deadline stops the run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/logging/logger.hpp"
#include "run/figures.hpp"

namespace crate_warden::run {

/// The run's deadline as an operation sees it (run/deadline.hpp): whether it has passed, and
/// what the run is doing for the line of a run that it ends.
class Deadline {
 public:
  /// The process's deadline and termination signals.
  Deadline() = default;
  /// A deadline that has passed once *passed is true (a test's).
  explicit Deadline(const std::atomic<bool>* passed) : passed_(passed) {}

  /// True once the deadline has passed: no new removal, fix or report write may start.
  bool stopped() const;
  /// The phase: "… while <what>." (setPhase).
  void setPhase(std::string what) const;

 private:
  const std::atomic<bool>* passed_ = nullptr;
};

class Context {
 public:
  /// perfdata: --perfdata is given; figuresWanted: anything reads the figures beyond the line
  /// (performance data or the metrics file), so a check may skip work only figures need.
  Context(logging::Logger& log, FigureSink& figures, bool perfdata, bool figuresWanted,
          Deadline deadline = Deadline());
  /// The context of this process's run: its figures, --perfdata and the metrics file as set
  /// up at start-up, its deadline.
  static Context ofRun(logging::Logger& log);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  /// Lets go of what it keeps, newest first (hooks before the state they reference).
  ~Context();
  /// Lets go of what it keeps now, newest first, as the ending scope of the operation would:
  /// for an operation that has returned anything but a stopped run, whose hooks have nothing
  /// left to do (the status line's thread, for one, is joined).
  void release();

  logging::Logger& log;
  FigureSink& figures;
  const bool perfdata;
  const bool figuresWanted;
  const Deadline deadline;

  /// Keeps a T made of args until the context ends (in a run: until the process ends, as the
  /// entry never returns) and returns it. For what the deadline's hooks reference (counters,
  /// the hooks themselves): an operation that finds the run stopped returns Outcome::stopped()
  /// while its hooks may still run. The operation's own thread only.
  template <class T, class... A>
  T& keep(A&&... args) {
    auto held = std::make_shared<T>(std::forward<A>(args)...);
    T& out = *held;
    kept_.push_back(std::move(held));
    return out;
  }
  /// Registers a hook for the deadline's end (DeadlineHook), kept as keep() keeps things.
  void onDeadline(std::function<void()> hook);
  /// Registers a hook for the actions that the storage held past the deadline (LateHook),
  /// kept as keep() keeps things.
  void afterDeadline(std::function<bool()> hook);

 private:
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace crate_warden::run
