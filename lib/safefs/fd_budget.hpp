// SPDX-License-Identifier: MIT
// The process's budget of file descriptors.
//
// A run may be started with a low descriptor limit (ulimit -n 16), and its work must then run
// with less parallelism instead of failing with EMFILE. Everything that holds descriptors for
// a while takes units of one process-wide budget: the soft RLIMIT_NOFILE less the descriptors
// open when the budget is first used, less a reserve for what opens later outside it (a
// report file, the syslog socket, the root of a walk).
//
// Two kinds of units keep the budget free of deadlocks:
//  - work units (acquire) are taken by a task for as long as it runs; it gives them back
//    without waiting for any other task. acquire() waits while too few units are free, but
//    only while some other task holds work units: those are sure to come back. When nobody
//    does, it takes them anyway (the budget may then be overdrawn; the descriptors are opened
//    and may fail as they would have without a budget), so a waiter never waits for nothing.
//  - kept units (tryKeep) are for a descriptor kept beyond the task that opened it, for tasks
//    still queued (a directory kept open for its subdirectories). They are never waited for,
//    and are only granted while a margin stays free for work units, so what queued tasks keep
//    can never leave running ones without room.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/sysinfo/unique_fd.hpp"

namespace crate_warden::safefs {

class FdBudget {
 public:
  /// A budget of `units` descriptors (at least 1).
  explicit FdBudget(int64_t units);

  /// The process-wide budget, computed on first use from RLIMIT_NOFILE and /proc/self/fd.
  static FdBudget& process();
  /// Computes the process-wide budget again (for tests that change the limit; nothing may hold
  /// units of it).
  static void recomputeProcess();

  int64_t units() const { return units_; }

  /// Takes n work units (n is capped at the budget); see above for when it waits.
  void acquire(int64_t n);
  /// Takes n kept units when they leave the margin free; never waits.
  bool tryKeep(int64_t n);
  /// Gives back units of either kind.
  void release(int64_t n, bool kept = false);

 private:
  int64_t units_;
  int64_t margin_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t used_ = 0;     // work and kept units taken
  int64_t working_ = 0;  // work units taken
};

/// Work units of the process budget, held for the guard's lifetime.
class FdUnits {
 public:
  // The units of what a task holds open at once, named by what that is. They count the
  // descriptors that the classes of safefs.hpp and the walk open: keep them in step with those.
  /// A directory held open while it is read (a process's descriptor table under /proc).
  static constexpr int64_t kReadDir = 1;
  /// A directory that a walk lists, and one opened beside it: a piece of a long path resolved
  /// beneath the root, or the parent of a directory that vanished.
  static constexpr int64_t kWalkDir = 2;
  /// Actions on objects pinned through a ParentCache: the resolved parent, a piece of a long
  /// path while a parent is resolved, the pinned object (O_PATH) and its readable form (or the
  /// parent's own readable form, for the parent's flags).
  static constexpr int64_t kPinnedAction = 4;
  /// kPinnedAction beneath a root that the task opens itself (a home root's parent, which is not
  /// held open between batches).
  static constexpr int64_t kPinnedActionOwnRoot = kPinnedAction + 1;

  explicit FdUnits(int64_t n, FdBudget& b = FdBudget::process()) : b_(b), n_(n) { b_.acquire(n_); }
  ~FdUnits() { b_.release(n_); }
  FdUnits(const FdUnits&) = delete;
  FdUnits& operator=(const FdUnits&) = delete;

 private:
  FdBudget& b_;
  int64_t n_;
};

/// A directory kept open beyond the task that opened it, for tasks still queued, holding one
/// kept unit of the process budget until its last user lets it go.
class KeptFd {
 public:
  /// Takes fd over with a kept unit; null, leaving fd with the caller, when the budget has no
  /// room for one.
  static std::shared_ptr<const KeptFd> keep(sysinfo::UniqueFd& fd) {
    if (!FdBudget::process().tryKeep(1)) return nullptr;
    return std::shared_ptr<const KeptFd>(new KeptFd(std::move(fd)));
  }
  ~KeptFd() { FdBudget::process().release(1, true); }
  KeptFd(const KeptFd&) = delete;
  KeptFd& operator=(const KeptFd&) = delete;
  int get() const { return fd_.get(); }

 private:
  explicit KeptFd(sysinfo::UniqueFd fd) : fd_(std::move(fd)) {}
  sysinfo::UniqueFd fd_;
};

/// Runs fn(i) for i in [0, n) several at a time on the shared pool, where each call holds one
/// descriptor open for its whole length (the root of a walk whose own tasks spread over the
/// pool). A call starts only with a kept unit of the process budget for that descriptor; when
/// the budget has none left, a runner stops unless it is the only one running (it then goes on
/// without one): a low descriptor limit runs fewer calls at a time, down to one, and never
/// leaves an index out. Returns when every call has returned.
void forEachHoldingOne(std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace crate_warden::safefs
