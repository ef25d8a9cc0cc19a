// SPDX-License-Identifier: MIT
#include "run/context.hpp"

#include "run/deadline.hpp"

namespace crate_warden::run {

// With a flag of its own, only that flag counts: the process's stop is not consulted.
bool Deadline::stopped() const { return passed_ != nullptr ? passed_->load() : run::stopped(); }

// Sets the process-wide phase even when this object has its own flag.
void Deadline::setPhase(std::string what) const { run::setPhase(std::move(what)); }

Context::Context(logging::Logger& runLog, FigureSink& sink, bool perfdataOn, bool wanted,
                 Deadline runDeadline)
    : log(runLog), figures(sink), perfdata(perfdataOn), figuresWanted(wanted), deadline(runDeadline) {}

Context Context::ofRun(logging::Logger& log) {
  return Context(log, runFigures(), perfdataOn(), run::figuresWanted());
}

Context::~Context() { release(); }

// One pop at a time, because std::vector does not specify the order in which it destroys its
// elements. A DeadlineHook's destructor waits while its hook runs, so this can block.
void Context::release() {
  while (!kept_.empty()) kept_.pop_back();
}

void Context::onDeadline(std::function<void()> hook) { keep<DeadlineHook>(std::move(hook)); }

void Context::afterDeadline(std::function<bool()> hook) { keep<LateHook>(std::move(hook)); }

}  // namespace crate_warden::run
