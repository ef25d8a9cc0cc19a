// SPDX-License-Identifier: MIT
#include "checks/deadline.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace crate_warden::checks {
namespace {

std::mutex& phaseMutex() {
  static std::mutex m;
  return m;
}
std::string& phaseText() {
  static std::string text = "starting";
  return text;
}

// The hooks, and the lock that keeps a hook from being unregistered (its owner going out of
// scope) while the watchdog runs it. The watchdog holds it until the process ends.
std::mutex& hooksMutex() {
  static std::mutex m;
  return m;
}
std::list<std::function<void()>>& hooks() {
  static std::list<std::function<void()>> list;
  return list;
}

// Runs the hooks, newest first, in a thread of their own, and waits for them at most
// kHookGrace: one that blocks on hung storage cannot hold the result line back.
void runHooks() {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([done] {
    std::unique_lock hold(hooksMutex());
    for (auto it = hooks().rbegin(); it != hooks().rend(); ++it) (*it)();
    {
      std::lock_guard lock(done->m);
      done->done = true;
    }
    done->cv.notify_all();
    // hooksMutex stays held: no hook's owner may go away before the process does.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }).detach();
  std::unique_lock lock(done->m);
  done->cv.wait_for(lock, kHookGrace, [&] { return done->done; });
}

}  // namespace

void setPhase(std::string what) {
  std::lock_guard lock(phaseMutex());
  phaseText() = std::move(what);
}

std::string phase() {
  std::lock_guard lock(phaseMutex());
  return phaseText();
}

DeadlineHook::DeadlineHook(std::function<void()> hook) {
  std::lock_guard lock(hooksMutex());
  it_ = hooks().insert(hooks().end(), std::move(hook));
}

DeadlineHook::~DeadlineHook() {
  std::lock_guard lock(hooksMutex());
  hooks().erase(it_);
}

void armDeadline(text::Duration after, exitStat status, DeadlineMessage message) {
  const auto at = std::chrono::steady_clock::now() + after;
  std::thread([at, status, message = std::move(message)] {
    std::this_thread::sleep_until(at);
    runHooks();
    Return(status, message(phase()));
  }).detach();
}

}  // namespace crate_warden::checks
