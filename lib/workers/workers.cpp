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
//
// Storage that answers slowly (a network filesystem, a cold disk) leaves threads asleep in the
// kernel while work waits in the queue; more requests in flight then finish the walk sooner,
// and threads cost no CPU while they wait. So a pool may grow: while tasks are queued, a
// watcher looks every 10 ms at each of its threads (its state and system call, from /proc)
// and, when at two looks in a row at least half of them sleep ('D' as a disk or a network
// filesystem waits, 'S' as a FUSE request waits) inside a filesystem's system call (statx,
// openat, getdents64, unlinkat, ...), adds as many threads as are waiting, up to its maximum.
// A thread that waits for a CPU ('R'), a lock, or the address space's lock (mprotect and mmap
// sleep in 'D' while threads allocate) does not count: a warm walk, bound by the CPU, does not
// grow the pool. An added thread ends after 100 ms without work; the watcher sleeps while
// nothing is queued. Descriptors stay bounded by their own budget (safefs::FdBudget), which a
// task takes before it opens anything: a thread added beyond it only waits. The figures behind
// the maximum (16 threads per core, 32 to 256) are in bench/README.md.
#include "lib/workers/workers.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/sysinfo/host.hpp"
#include "lib/sysinfo/procfs.hpp"

namespace crate_warden::workers {

// Cores are the CPUs the process may run on (its affinity mask), not every CPU online: a run
// pinned to two cores of a large host sizes its pool as on a 2-core machine.
unsigned defaultThreads() {
  unsigned cores = sysinfo::usableCpus();
  return std::clamp(4 * cores, 8u, 64u);
}

unsigned defaultMaxThreads() {
  unsigned cores = sysinfo::usableCpus();
  return std::max(defaultThreads(), std::clamp(16 * cores, 32u, 256u));
}

namespace {

using namespace std::chrono_literals;

// How often a growing pool looks at its threads while work is queued, and how long a thread it
// added waits for work before it ends.
constexpr auto kGrowTick = 10ms;
constexpr auto kAddedIdle = 100ms;

// System calls that wait on a filesystem or a disk: what a pool thread sleeping in one of them
// waits for is storage. Sleeps elsewhere (a lock, a condition, a timer, or the address space's
// lock in mmap or mprotect while memory is handed out) are no reason to add threads.
bool storageCall(long nr) {
  switch (nr) {
    case SYS_statx:
    case SYS_newfstatat:
    case SYS_fstat:
#ifdef SYS_open  // the calls that newer architectures have only as *at forms
    case SYS_open:
    case SYS_stat:
    case SYS_lstat:
#endif
    case SYS_openat:
#ifdef SYS_openat2
    case SYS_openat2:
#endif
    case SYS_getdents64:
    case SYS_read:
    case SYS_pread64:
    case SYS_write:
    case SYS_pwrite64:
    case SYS_readlinkat:
    case SYS_unlinkat:
    case SYS_renameat2:
    case SYS_mkdirat:
    case SYS_fchmod:
    case SYS_fchmodat:
    case SYS_fchown:
    case SYS_fchownat:
    case SYS_ioctl:
    case SYS_statfs:
    case SYS_fstatfs:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_close:
    case SYS_faccessat:
    case SYS_fgetxattr:
    case SYS_lgetxattr:
      return true;
    default:
      return false;
  }
}

// Whether thread tid of this process sleeps in the kernel waiting on storage: asleep ('D' or
// 'S'; a FUSE request waits interruptibly) inside a filesystem's system call. A thread that is
// runnable ('R') waits for a CPU, not for storage.
bool waitsOnStorage(pid_t tid) {
  const auto state = sysinfo::threadState(tid);
  if (state != 'D' && state != 'S') return false;
  const auto call = sysinfo::threadSyscall(tid);
  return call && storageCall(*call);
}

}  // namespace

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
  std::vector<std::thread> threads;  // the kept ones
  unsigned helpersWaiting = 0;       // pool threads asleep in wait() that would take new work
  bool stopping = false;

  // Growth (maxThreads above the kept threads); all guarded by mu.
  unsigned maxThreads = 0;
  std::atomic<unsigned> live{0};  // threads in workerLoop; changed under mu
  unsigned peak = 0;
  std::vector<pid_t> tids;             // of the threads in workerLoop
  std::vector<std::thread> added;      // added threads not yet joined
  std::vector<std::thread::id> ended;  // added threads that ended, to be joined
  bool watcherAsleep = false;
  std::condition_variable watchCv;
  std::thread watcher;

  void push(std::vector<Task> tasks);
  void workerLoop(bool addedThread);
  void watch();
  // Joins the added threads that ended, outside the lock.
  void reap(std::unique_lock<std::mutex>& lock);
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
    if (watcherAsleep) watchCv.notify_one();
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

void Pool::Impl::workerLoop(bool addedThread) {
  tlsPool = this;
  const pid_t tid = ::gettid();
  std::unique_lock lock(mu);
  tids.push_back(tid);
  const auto ready = [&] { return stopping || !tickets.empty(); };
  for (;;) {
    if (addedThread) {
      if (!workCv.wait_for(lock, kAddedIdle, ready)) break;  // no work for a while
    } else {
      workCv.wait(lock, ready);
    }
    if (tickets.empty()) break;  // stopping, and nothing left to do
    std::shared_ptr<TaskGroup::State> group = std::move(tickets.front());
    tickets.pop_front();
    if (group->queued.empty()) continue;  // its waiter ran it
    std::function<void()> fn = std::move(group->queued.front());
    group->queued.pop_front();
    runLocked(lock, std::move(fn), *group);
  }
  std::erase(tids, tid);
  --live;
  if (addedThread) {
    ended.push_back(std::this_thread::get_id());
    watchCv.notify_one();
  }
}

void Pool::Impl::reap(std::unique_lock<std::mutex>& lock) {
  if (ended.empty()) return;
  std::vector<std::thread> done;
  for (const auto& id : ended) {
    auto it = std::ranges::find_if(added, [&](const std::thread& t) { return t.get_id() == id; });
    if (it == added.end()) continue;
    done.push_back(std::move(*it));
    added.erase(it);
  }
  ended.clear();
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void Pool::Impl::watch() {
  std::unique_lock lock(mu);
  bool waitedBefore = false;  // at the previous look, too
  for (;;) {
    reap(lock);
    watcherAsleep = true;
    watchCv.wait(lock, [&] { return stopping || !tickets.empty() || !ended.empty(); });
    watcherAsleep = false;
    if (tickets.empty()) waitedBefore = false;
    if (stopping) return;
    if (tickets.empty()) continue;  // woken to join an ended thread
    watchCv.wait_for(lock, kGrowTick, [&] { return stopping; });
    if (stopping) return;
    if (tickets.empty() || live.load() >= maxThreads) continue;
    const std::vector<pid_t> look = tids;
    lock.unlock();
    unsigned waiting = 0;
    for (pid_t t : look) waiting += waitsOnStorage(t) ? 1 : 0;
    lock.lock();
    const bool waited = 2 * waiting >= look.size();
    // Twice in a row: a moment in which most threads sleep is no slow storage.
    const bool grow = waited && waitedBefore;
    waitedBefore = waited;
    if (stopping || tickets.empty() || !grow) continue;
    const auto queued = static_cast<unsigned>(std::min<std::size_t>(tickets.size(), maxThreads));
    const unsigned more = std::min({waiting, maxThreads - live.load(), queued});
    for (unsigned i = 0; i < more; ++i) {
      ++live;
      added.emplace_back([this] { workerLoop(true); });
    }
    peak = std::max(peak, live.load());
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

Pool::Pool(unsigned threads) : Pool(threads, threads) {}

Pool::Pool(unsigned threads, unsigned maxThreads) : impl_(std::make_unique<Impl>()) {
  threads = std::max(1u, threads);
  Impl& p = *impl_;
  p.maxThreads = std::max(threads, maxThreads);
  p.live = threads;
  p.peak = threads;
  p.threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) p.threads.emplace_back([&p] { p.workerLoop(false); });
  if (p.maxThreads > threads) p.watcher = std::thread([&p] { p.watch(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->workCv.notify_all();
  impl_->watchCv.notify_all();
  // The watcher adds threads; once it has ended, the list of added ones is final.
  if (impl_->watcher.joinable()) impl_->watcher.join();
  for (auto& t : impl_->threads) t.join();
  for (auto& t : impl_->added) t.join();
}

unsigned Pool::threads() const { return static_cast<unsigned>(impl_->threads.size()); }

unsigned Pool::liveThreads() const { return impl_->live.load(std::memory_order_relaxed); }

unsigned Pool::peakThreads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peak;
}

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
  if (sharedPool == nullptr) sharedPool = new Pool(defaultThreads(), defaultMaxThreads());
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
