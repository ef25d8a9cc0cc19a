// SPDX-License-Identifier: MIT
#include "run/deadline.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "run/figures.hpp"

namespace crate_warden::run {
namespace {

using namespace std::chrono_literals;

// The phase, readable without a lock: a sequence counter that is odd while a writer copies the
// text (one writer at a time, under phaseWriters), so a reader (the watchdog, or a supervising
// parent through shared memory) retries until it copies a text that no writer touched.
struct PhaseBoard {
  static constexpr std::size_t kMax = 8000;
  std::atomic<uint32_t> seq{0};
  std::atomic<uint32_t> len{0};
  // Byte by byte atomic, so a copy that races with a writer is retried, never undefined. Every
  // access is sequentially consistent: a reader that saw a byte of a new text then sees the
  // count that the writer raised before it, with no fence (ThreadSanitizer cannot follow
  // fences). A phase is a short text set a few times a run, so the cost does not matter.
  std::atomic<char> text[kMax];

  void store(std::string_view what) {
    const std::size_t n = std::min(what.size(), kMax);
    for (std::size_t i = 0; i < n; ++i) text[i].store(what[i]);
    len.store(static_cast<uint32_t>(n));
  }
  std::string load() const {
    const std::size_t n = std::min<std::size_t>(len.load(), kMax);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = text[i].load();
    return out;
  }
};

PhaseBoard& localBoard() {
  static PhaseBoard b;
  static const bool started = [] {
    b.store("starting");
    return true;
  }();
  (void)started;
  return b;
}
std::atomic<PhaseBoard*> board{nullptr};
PhaseBoard& phaseBoard() {
  PhaseBoard* b = board.load();
  return b != nullptr ? *b : localBoard();
}
std::mutex phaseWriters;

std::atomic<bool> stoppedFlag{false};
// Whether the deadline's hooks have been started and whether they are all done.
std::atomic<bool> hooksStarted{false};
std::atomic<bool> hooksDone{false};
// /dev/null, opened when the deadline is armed, for standard output and error once the caller
// has its answer; -1 when it could not be opened.
std::atomic<int> nullFd{-1};
std::atomic<long> inFlight{0};

// The hooks. Each slot's state says whether the watchdog's hook thread may still run it:
// the owner's destructor cancels a pending slot, or waits while it runs.
enum SlotState : int { kPending, kRunning, kFinished };

std::mutex& hooksMutex() {
  static std::mutex m;
  return m;
}
bool hooksFired = false;  // guarded by hooksMutex
std::list<std::shared_ptr<DeadlineHook::Slot>>& hooks() {
  static std::list<std::shared_ptr<DeadlineHook::Slot>> list;
  return list;
}

}  // namespace

struct DeadlineHook::Slot {
  std::function<void()> fn;
  std::atomic<int> state{kPending};
};

namespace {

// Runs the hooks, newest first, in a thread of their own, and waits for them at most
// kHookGrace: one that blocks on hung storage cannot hold the result line back.
void runHooks() {
  std::vector<std::shared_ptr<DeadlineHook::Slot>> slots;
  {
    std::lock_guard lock(hooksMutex());
    hooksFired = true;
    slots.assign(hooks().rbegin(), hooks().rend());
  }
  hooksStarted.store(true);
  std::thread([slots = std::move(slots)] {
    for (const auto& s : slots) {
      int pending = kPending;
      if (!s->state.compare_exchange_strong(pending, kRunning)) continue;  // its owner went away
      s->fn();
      s->state.store(kFinished);
    }
    hooksDone.store(true);
  }).detach();
  const auto until = std::chrono::steady_clock::now() + kHookGrace;
  while (!hooksDone.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

// Waits, at most kActionGrace, for the actions that were in flight when the run stopped.
void awaitActions() {
  const auto until = std::chrono::steady_clock::now() + kActionGrace;
  while (inFlight.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

}  // namespace

void setPhase(std::string what) {
  std::lock_guard lock(phaseWriters);
  PhaseBoard& b = phaseBoard();
  b.seq.fetch_add(1);  // odd: a copy is under way
  b.store(what);
  b.seq.fetch_add(1);
}

std::string phase() {
  const PhaseBoard& b = phaseBoard();
  std::string out;
  for (int tries = 0; tries < 1000; ++tries) {
    const uint32_t before = b.seq.load();
    if (before % 2 == 0) {
      out = b.load();
      if (b.seq.load() == before) return out;
    }
    std::this_thread::yield();
  }
  return out;  // a writer that never finished (it was forked away): the last copy
}

void sharePhase() {
  void* mem = ::mmap(nullptr, sizeof(PhaseBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;  // the parent then says "starting"
  auto* shared = new (mem) PhaseBoard;
  const std::string now = phase();
  board.store(shared);
  setPhase(now);
}

bool stopped() { return stoppedFlag.load(); }

InFlight::InFlight() { inFlight.fetch_add(1); }
InFlight::~InFlight() { inFlight.fetch_sub(1); }

void awaitEnd() {
  for (;;) ::pause();
}

DeadlineHook::DeadlineHook(std::function<void()> hook) {
  auto slot = std::make_shared<Slot>();
  slot->fn = std::move(hook);
  std::lock_guard lock(hooksMutex());
  if (hooksFired) return;  // too late to be run
  hooks().push_back(slot);
  slot_ = std::move(slot);
}

DeadlineHook::~DeadlineHook() {
  if (!slot_) return;
  {
    std::lock_guard lock(hooksMutex());
    hooks().remove(slot_);
  }
  int pending = kPending;
  if (slot_->state.compare_exchange_strong(pending, kFinished)) return;
  while (slot_->state.load() == kRunning) std::this_thread::sleep_for(1ms);
}

void awaitDeadlineHooks() {
  if (!hooksStarted.load() || hooksDone.load()) return;
  // dup2 replaces each stream in one step: a write under way in another thread goes where it
  // was going, every later one to /dev/null.
  if (const int fd = nullFd.load(); fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
  }
  while (!hooksDone.load()) std::this_thread::sleep_for(5ms);
}

namespace {
std::mutex lateMu;
std::list<std::shared_ptr<std::function<bool()>>>& lateHooks() {
  static std::list<std::shared_ptr<std::function<bool()>>> list;
  return list;
}
}  // namespace

LateHook::LateHook(std::function<bool()> hook) : fn_(std::make_shared<std::function<bool()>>(std::move(hook))) {
  std::lock_guard lock(lateMu);
  lateHooks().push_back(fn_);
}

LateHook::~LateHook() {
  std::lock_guard lock(lateMu);
  lateHooks().remove(fn_);
}

void awaitLateActions(int status) {
  // The actions may have finished already, while this process was held on its way here (a
  // metrics file on the same storage): the hooks say whether anything completed afterwards.
  if (!stoppedFlag.load()) return;
  if (inFlight.load() > 0) {
    if (const int fd = nullFd.load(); fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    while (inFlight.load() > 0) std::this_thread::sleep_for(5ms);
  }
  std::vector<std::shared_ptr<std::function<bool()>>> hooks;
  {
    std::lock_guard lock(lateMu);
    hooks.assign(lateHooks().rbegin(), lateHooks().rend());
  }
  bool changed = false;
  for (const auto& h : hooks) changed = (*h)() || changed;
  if (changed) runResultHookAgain(status);
}

std::string timedOutMessage(std::string_view within, std::string_view phase) {
  return fmt::format("Timed out after {} while {}.", within, phase);
}

namespace {

// The end in order that the deadline and a termination signal share (the top of deadline.hpp).
[[noreturn]] void endInOrder(exitStat status, const DeadlineMessage& message) {
  // A Return under way ends the run with its own line.
  if (!claimEnd()) awaitEnd();
  stoppedFlag.store(true);
  awaitActions();
  runHooks();
  endClaimed(status, message(phase()), std::nullopt, true);
}

std::atomic<int> endedBy{0};

sigset_t endSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void blockEndSignals() {
  const sigset_t set = endSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockEndSignals() {
  const sigset_t set = endSignalSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int endSignal() { return endedBy.load(); }

std::string signalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : fmt::format("signal {}", sig);
}

std::string stoppedMessage(int sig, std::string_view phase) {
  return fmt::format("Stopped by {} while {}.", signalName(sig), phase);
}

void armEndSignals(std::function<std::string(int sig, const std::string& phase)> message) {
  if (nullFd.load() < 0) nullFd.store(::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  // A thread of its own takes the signals (every other thread blocks them), so a signal is
  // taken while the run's threads are blocked in the kernel, and the end runs in a thread
  // that may take locks, unlike a signal handler. Later signals find the end under way.
  std::thread([message = std::move(message)] {
    const sigset_t set = endSignalSet();
    int sig = -1;
    while (sig < 0) sig = ::sigwaitinfo(&set, nullptr);
    endedBy.store(sig);
    endInOrder(StatUnknown, [sig, &message](const std::string& ph) { return message(sig, ph); });
  }).detach();
}

void armDeadline(std::chrono::steady_clock::time_point at, exitStat status, DeadlineMessage message) {
  if (nullFd.load() < 0) nullFd.store(::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  auto end = [status, message = std::move(message)] { endInOrder(status, message); };
  // A deadline that has passed already ends the run here: nothing of it starts.
  if (std::chrono::steady_clock::now() >= at) end();
  std::thread([at, end = std::move(end)] {
    std::this_thread::sleep_until(at);
    end();
  }).detach();
}

void armDeadline(text::Duration after, exitStat status, DeadlineMessage message) {
  armDeadline(std::chrono::steady_clock::now() + after, status, std::move(message));
}

}  // namespace crate_warden::run
