// SPDX-License-Identifier: MIT
// The worker pool and the counting semaphore.
//
// One process-wide pool of a capped number of threads runs all concurrent work. Work is
// submitted in batches (a directory's entries, a slice of hits), never one thread per item.
// A TaskGroup waits for the tasks it submitted; a wait called from a pool thread runs the
// group's own queued tasks meanwhile (never another group's), so nested groups cannot deadlock
// the pool and a waiter never runs unrelated work under the locks it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace crate_warden::workers {

/// The default thread cap (see workers.cpp for the measurement behind it).
unsigned defaultThreads();
/// The most threads the shared pool grows to while its threads wait on storage.
unsigned defaultMaxThreads();

class Pool {
 public:
  /// A pool of `threads` threads (at least 1).
  explicit Pool(unsigned threads = defaultThreads());
  /// A pool of `threads` threads that adds threads, up to maxThreads in all, while work is
  /// queued and most of its threads sleep in the kernel waiting on storage; a thread added so
  /// ends when it finds no work for a while.
  Pool(unsigned threads, unsigned maxThreads);
  ~Pool();  // finishes queued tasks, then joins
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// The threads the pool keeps: what callers size their batches by.
  unsigned threads() const;
  /// The threads it has now: more than threads() while it has grown.
  unsigned liveThreads() const;
  /// The most threads the pool has had at once.
  unsigned peakThreads() const;

  /// The process-wide pool of defaultThreads() threads, growing up to defaultMaxThreads(),
  /// created on first use. It is never
  /// destroyed; a forked child gets a fresh one on its first use.
  static Pool& shared();

  struct Impl;

 private:
  friend class TaskGroup;
  std::unique_ptr<Impl> impl_;
};

/// Tasks submitted through a group can be waited for together.
class TaskGroup {
 public:
  explicit TaskGroup(Pool& pool = Pool::shared());
  ~TaskGroup();  // waits
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Queues task. Tasks must not throw (an escaping exception ends the process) and may submit
  /// further tasks to this or other groups.
  void run(std::function<void()> task);
  /// Runs fn(i) for i in [0, n) as tasks of `batch` consecutive indices each (batch 0: about
  /// four tasks per pool thread). fn is copied once and shared by the tasks.
  void forEach(std::size_t n, std::size_t batch, const std::function<void(std::size_t)>& fn);
  /// Blocks until every task submitted to the group has finished, including tasks that the
  /// group's tasks submit while it waits. On a pool thread it runs the group's own queued tasks
  /// meanwhile.
  void wait();

  struct State;  // internal: the group's count of unfinished tasks

 private:
  Pool& pool_;
  std::shared_ptr<State> state_;
};

/// A counting semaphore of n units; n == 0 means no bound (acquire never blocks). Releasing a
/// unit that was not acquired is a bug and aborts.
class Semaphore {
 public:
  explicit Semaphore(uint64_t n);
  void acquire();
  void release();
  uint64_t capacity() const { return n_; }

 private:
  struct State;
  uint64_t n_;
  std::shared_ptr<State> state_;
};

/// Holds one unit of a semaphore for its lifetime.
class SemaphoreGuard {
 public:
  explicit SemaphoreGuard(Semaphore& s) : s_(s) { s_.acquire(); }
  ~SemaphoreGuard() { s_.release(); }
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

 private:
  Semaphore& s_;
};

}  // namespace crate_warden::workers
