// SPDX-License-Identifier: MIT
// The worker pool.
//
// One mutex guards the queue and every group's count of unfinished tasks; work is coarse
// (a directory's entries, a slice of hits), so that lock is taken a few times per batch, not per
// object, and plain queues with condition variables are enough. Each group keeps its own queue
// of tasks not yet started; the pool's queue holds one ticket per submitted task, naming its
// group, in submission order. An idle worker takes the next ticket and runs the front task of
// that group (a ticket whose group's queue is already empty is dropped). Idle workers sleep on
// `workCv_`; threads waiting for a group sleep on `doneCv_`, which is signalled when a group's
// count reaches zero or new work arrives.
//
// A pool thread that waits for a group runs that group's own queued tasks meanwhile, and only
// those: nested groups (a task that submits subtasks and waits for them) finish even with a
// single thread, and a waiter never starts an unrelated task on top of its own stack. Running
// any group's task there deadlocked a receiver that waited while holding a lock the other task
// needed, and let 9,000 tasks that each waited for a group of their own nest on one stack.
//
// Default thread cap, measured with bench/pool_cap.cpp: a descriptor-relative walk of a
// 200k-object make_tree.py tree, one task per directory (openat + getdents64 + statx per
// entry), on the 2-core development machine while other builds kept it busy (load 5 to 18).
//   threads                      1     2     4     8     16    32    64
//   cold cache, wall ms          2716  2614  -     1239  -     1381  1399
//   warm cache, CPU ms (median)  621   705   646   757   790   782   658   (one quiet round)
// With a cold cache the walk waits on the disk and threads beyond the core count pay off up
// to about 8; past that they add CPU time (64 threads: 1.8 s of CPU against 1.4 s at 8) and
// no speed. With a warm cache the walk is CPU-bound system time that barely depends on the
// thread count; its wall times (0.9 to 1.6 s at every count) only showed how much of the busy
// machine each run won. An earlier prototype on the idle machine agreed (1M objects: 1 thread
// 1.41 s, 2 threads 1.00 s, 8 threads 0.81 s, 64 threads 0.83 s). The cap is therefore four
// threads per core, at least 8 and at most 64.
#include "lib/workers/workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace crate_warden::workers {

unsigned defaultThreads() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(4 * cores, 8u, 64u);
}

struct TaskGroup::State {
  // Both guarded by the pool's mutex.
  std::size_t pending = 0;                   // submitted and not finished
  std::deque<std::function<void()>> queued;  // submitted and not started
};

namespace {

struct Task {
  std::function<void()> fn;
  std::shared_ptr<TaskGroup::State> group;
};

}  // namespace

struct Pool::Impl {
  std::mutex mu;
  std::condition_variable workCv;
  std::condition_variable doneCv;
  // One ticket per queued task, in submission order: the group to take the next task from.
  // A group's waiter may have run the task already; there are never fewer tickets of a group
  // than tasks in its queue.
  std::deque<std::shared_ptr<TaskGroup::State>> tickets;
  std::vector<std::thread> threads;
  unsigned helpersWaiting = 0;  // pool threads asleep in wait() that would take new work
  bool stopping = false;

  void push(std::vector<Task> tasks);
  void workerLoop();
  // Runs t outside the lock and counts it finished. Tasks must not throw: an exception here
  // ends the process, as it would on any thread.
  void runLocked(std::unique_lock<std::mutex>& lock, std::function<void()> fn,
                 TaskGroup::State& group) noexcept;
  void wait(TaskGroup::State& group);
};

namespace {

thread_local Pool::Impl* tlsPool = nullptr;  // the pool the current thread works for

}  // namespace

void Pool::Impl::push(std::vector<Task> tasks) {
  if (tasks.empty()) return;
  std::size_t n = tasks.size();
  bool wakeHelpers;
  {
    std::lock_guard lock(mu);
    for (auto& t : tasks) {
      ++t.group->pending;
      t.group->queued.push_back(std::move(t.fn));
      tickets.push_back(std::move(t.group));
    }
    wakeHelpers = helpersWaiting > 0;
  }
  if (n == 1) {
    workCv.notify_one();
  } else {
    workCv.notify_all();
  }
  if (wakeHelpers) doneCv.notify_all();
}

void Pool::Impl::runLocked(std::unique_lock<std::mutex>& lock, std::function<void()> fn,
                           TaskGroup::State& group) noexcept {
  lock.unlock();
  fn();
  fn = nullptr;  // release what the task captured before the group counts it finished
  lock.lock();
  if (--group.pending == 0) doneCv.notify_all();
}

void Pool::Impl::workerLoop() {
  tlsPool = this;
  std::unique_lock lock(mu);
  for (;;) {
    workCv.wait(lock, [&] { return stopping || !tickets.empty(); });
    if (tickets.empty()) return;  // stopping, and nothing left to do
    std::shared_ptr<TaskGroup::State> group = std::move(tickets.front());
    tickets.pop_front();
    if (group->queued.empty()) continue;  // its waiter ran it
    std::function<void()> fn = std::move(group->queued.front());
    group->queued.pop_front();
    runLocked(lock, std::move(fn), *group);
  }
}

void Pool::Impl::wait(TaskGroup::State& group) {
  std::unique_lock lock(mu);
  if (tlsPool != this) {
    doneCv.wait(lock, [&] { return group.pending == 0; });
    return;
  }
  while (group.pending != 0) {
    if (!group.queued.empty()) {
      std::function<void()> fn = std::move(group.queued.front());
      group.queued.pop_front();
      runLocked(lock, std::move(fn), group);
      continue;
    }
    // Every unfinished task of the group is running on another thread.
    ++helpersWaiting;
    doneCv.wait(lock);
    --helpersWaiting;
  }
}

Pool::Pool(unsigned threads) : impl_(std::make_unique<Impl>()) {
  threads = std::max(1u, threads);
  impl_->threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->workerLoop(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->workCv.notify_all();
  for (auto& t : impl_->threads) t.join();
}

unsigned Pool::threads() const { return static_cast<unsigned>(impl_->threads.size()); }

namespace {

// The shared pool lives until the process ends (it is never destroyed, so late users during
// exit cannot meet a dead pool). A forked child has none of its threads: the child handler
// forgets it, and the child's first use starts a new one.
std::mutex sharedMu;
Pool* sharedPool = nullptr;

void lockShared() { sharedMu.lock(); }
void unlockShared() { sharedMu.unlock(); }
void forgetSharedInChild() {
  sharedPool = nullptr;
  sharedMu.unlock();
}

}  // namespace

Pool& Pool::shared() {
  static const int registered = pthread_atfork(lockShared, unlockShared, forgetSharedInChild);
  (void)registered;
  std::lock_guard lock(sharedMu);
  if (sharedPool == nullptr) sharedPool = new Pool();
  return *sharedPool;
}

TaskGroup::TaskGroup(Pool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::run(std::function<void()> task) {
  std::vector<Task> one;
  one.push_back(Task{std::move(task), state_});
  pool_.impl_->push(std::move(one));
}

void TaskGroup::forEach(std::size_t n, std::size_t batch, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (batch == 0) batch = std::max<std::size_t>(1, n / (4 * std::size_t{pool_.threads()}));
  auto shared = std::make_shared<const std::function<void(std::size_t)>>(fn);
  std::vector<Task> tasks;
  tasks.reserve((n + batch - 1) / batch);
  for (std::size_t begin = 0; begin < n; begin += batch) {
    std::size_t end = std::min(n, begin + batch);
    tasks.push_back(Task{[shared, begin, end] {
                           for (std::size_t i = begin; i < end; ++i) (*shared)(i);
                         },
                         state_});
  }
  pool_.impl_->push(std::move(tasks));
}

void TaskGroup::wait() { pool_.impl_->wait(*state_); }

struct Semaphore::State {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t available = 0;
};

Semaphore::Semaphore(uint64_t n) : n_(n), state_(std::make_shared<State>()) { state_->available = n; }

void Semaphore::acquire() {
  if (n_ == 0) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->available > 0; });
  --state_->available;
}

void Semaphore::release() {
  if (n_ == 0) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->available >= n_) {
      std::fputs("workers: semaphore released more often than acquired\n", stderr);
      std::abort();
    }
    ++state_->available;
  }
  state_->cv.notify_one();
}

}  // namespace crate_warden::workers
