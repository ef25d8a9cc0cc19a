// SPDX-License-Identifier: MIT
#include "lib/workers/workers.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sysinfo/host.hpp"

namespace crate_warden::workers {
namespace {

using namespace std::chrono_literals;

// Ends the test binary with a message when a test hangs: a deadlocked pool cannot be
// interrupted any other way.
class Watchdog {
 public:
  explicit Watchdog(const char* what)
      : thread_([this, what] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, 60s, [&] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish\n", what);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Counts how many calls run at once and the most seen.
struct Concurrency {
  std::atomic<int> now{0}, most{0};
  void enter() {
    int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  void leave() { --now; }
};

TEST(Pool, ForEachRunsEveryIndexOnceWithinTheThreadCap) {
  struct Case {
    unsigned threads;
    std::size_t n, batch;
  };
  const std::vector<Case> cases = {{1, 0, 1},       {1, 1, 1},  {2, 10, 3},   {4, 1000, 0},
                                   {4, 1000, 1000}, {3, 5, 10}, {8, 20000, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, n=" << c.n << ", batch=" << c.batch);
    Pool pool(c.threads);
    ASSERT_EQ(pool.threads(), c.threads);
    std::vector<std::atomic<int>> hits(c.n);
    Concurrency conc;
    std::mutex mu;
    std::set<std::thread::id> ids;
    {
      TaskGroup g(pool);
      g.forEach(c.n, c.batch, [&](std::size_t i) {
        conc.enter();
        ++hits[i];
        {
          std::lock_guard lock(mu);
          ids.insert(std::this_thread::get_id());
        }
        conc.leave();
      });
      g.wait();
      for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;
    }
    EXPECT_LE(ids.size(), c.threads);
    EXPECT_LE(conc.most.load(), static_cast<int>(c.threads));
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u) << "work ran on the submitting thread";
  }
  EXPECT_EQ(Pool(0).threads(), 1u);
}

// A tree walk in the shape the directory search uses: each node is a task that submits its
// children to a group of its own and waits for it.
std::size_t nestedWalk(Pool& pool, int depth, int fanout) {
  std::atomic<std::size_t> visited{0};
  std::function<void(int)> visit = [&](int level) {
    ++visited;
    if (level == depth) return;
    TaskGroup children(pool);
    for (int i = 0; i < fanout; ++i) children.run([&, level] { visit(level + 1); });
    children.wait();
  };
  TaskGroup root(pool);
  root.run([&] { visit(0); });
  root.wait();
  return visited.load();
}

TEST(TaskGroup, NestedWaitsDoNotDeadlock) {
  Watchdog watchdog("nested task groups");
  for (unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Pool pool(threads);
    EXPECT_EQ(nestedWalk(pool, 4, 4), 1u + 4 + 16 + 64 + 256);
  }
}

TEST(TaskGroup, WaitCoversTasksSubmittedByItsTasks) {
  Watchdog watchdog("recursive submission");
  Pool pool(3);
  std::atomic<int> count{0};
  TaskGroup g(pool);
  std::function<void(int)> spawn = [&](int left) {
    ++count;
    if (left > 0) {
      g.run([&, left] { spawn(left - 1); });
      g.run([&, left] { spawn(left - 1); });
    }
  };
  g.run([&] { spawn(9); });
  g.wait();
  EXPECT_EQ(count.load(), (1 << 10) - 1);
}

TEST(TaskGroup, GroupsOnOnePoolAreIndependent) {
  Watchdog watchdog("independent groups");
  Pool pool(2);
  std::atomic<bool> release{false};
  TaskGroup slow(pool), fast(pool);
  slow.run([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  std::atomic<int> done{0};
  fast.forEach(10, 1, [&](std::size_t) { ++done; });
  fast.wait();  // must not wait for the slow group's task
  EXPECT_EQ(done.load(), 10);
  release = true;
  slow.wait();
}

TEST(TaskGroup, WaiterRunsOnlyItsOwnGroupsTasks) {
  Watchdog watchdog("waiters helping other groups");
  // Receivers of a shared sink: each holds the sink's lock while it hands work to the pool
  // and waits for it. A waiter that picked up another receiver's task would block on the lock
  // its own thread holds.
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Pool pool(threads);
    std::mutex sink;
    // Polls instead of std::timed_mutex, whose timed lock ThreadSanitizer does not see.
    auto lockWithin2s = [&] {
      for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
        if (sink.try_lock()) return true;
        std::this_thread::sleep_for(1ms);
      }
      return false;
    };
    std::atomic<int> stuck{0}, done{0};
    TaskGroup receivers(pool);
    receivers.forEach(20, 1, [&](std::size_t) {
      if (!lockWithin2s()) {
        ++stuck;
        return;
      }
      TaskGroup inner(pool);
      inner.run([&] { ++done; });
      inner.wait();
      sink.unlock();
    });
    receivers.wait();
    EXPECT_EQ(stuck.load(), 0);
    EXPECT_EQ(done.load(), 20);
  }
}

TEST(TaskGroup, WaitsDoNotNestUnrelatedTasksOnOneStack) {
  Watchdog watchdog("many waiting tasks");
  // Each outer task waits for a group of its own; a waiter that ran the next outer task would
  // nest them all on its stack.
  Pool pool(2);
  std::atomic<int> deepest{0};
  thread_local int depth = 0;
  TaskGroup outer(pool);
  outer.forEach(3000, 1, [&](std::size_t) {
    ++depth;
    int d = depth, m = deepest.load();
    while (d > m && !deepest.compare_exchange_weak(m, d)) {
    }
    TaskGroup inner(pool);
    inner.run([] { std::this_thread::sleep_for(10us); });
    inner.wait();
    --depth;
  });
  outer.wait();
  EXPECT_EQ(deepest.load(), 1);
}

TEST(Semaphore, BoundsHoldersAndZeroMeansUnbounded) {
  Pool pool(8);
  for (uint64_t units : {1u, 3u}) {
    SCOPED_TRACE(units);
    Semaphore sem(units);
    EXPECT_EQ(sem.capacity(), units);
    Concurrency conc;
    TaskGroup g(pool);
    g.forEach(64, 1, [&](std::size_t) {
      SemaphoreGuard hold(sem);
      conc.enter();
      std::this_thread::sleep_for(200us);
      conc.leave();
    });
    g.wait();
    EXPECT_LE(conc.most.load(), static_cast<int>(units));
    EXPECT_GE(conc.most.load(), 1);
  }
  Semaphore unbounded(0);
  for (int i = 0; i < 10000; ++i) unbounded.acquire();  // would block at once with a bound
  EXPECT_EQ(unbounded.capacity(), 0u);
}

// A pool that may grow adds threads only for waits on storage: tasks that sleep on a lock, a
// condition or a timer, or that keep the CPUs busy, leave it at its size.
TEST(Pool, WaitsOnLocksTimersAndCpusDoNotGrowThePool) {
  Watchdog dog("tasks of a growable pool");
  Pool pool(2, 16);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint64_t> spin{0};
  const std::vector<std::pair<const char*, std::function<void()>>> waits = {
      {"timer", [] { std::this_thread::sleep_for(20ms); }},
      {"condition",
       [&] {
         std::unique_lock lock(mu);
         cv.wait_for(lock, 20ms, [] { return false; });
       }},
      {"lock",
       [&] {
         std::lock_guard lock(mu);
         std::this_thread::sleep_for(5ms);
       }},
      {"cpu",
       [&] {
         const auto end = std::chrono::steady_clock::now() + 20ms;
         while (std::chrono::steady_clock::now() < end) spin.fetch_add(1, std::memory_order_relaxed);
       }},
  };
  for (const auto& [what, wait] : waits) {
    SCOPED_TRACE(what);
    TaskGroup g(pool);
    g.forEach(40, 1, [&](std::size_t) { wait(); });
    g.wait();
    EXPECT_EQ(pool.peakThreads(), 2u);
  }
}

// The default sizes count the CPUs the process may run on, as taskset or systemd's CPUAffinity=
// leave them, not every CPU online. Affinity is a thread's own: each mask is tried in a thread.
TEST(Pool, DefaultSizesFollowTheCpusTheProcessMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  for (int k : {1, 3, 20}) {
    SCOPED_TRACE(k);
    if (CPU_COUNT(&all) < k) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < k; ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      CPU_SET(cpu, &some);
      ++taken;
    }
    unsigned cpus = 0, threads = 0, most = 0;
    std::thread([&] {
      if (::sched_setaffinity(0, sizeof some, &some) != 0) return;
      cpus = sysinfo::usableCpus();
      threads = defaultThreads();
      most = defaultMaxThreads();
    }).join();
    EXPECT_EQ(cpus, static_cast<unsigned>(k));
    EXPECT_EQ(threads, std::clamp(4u * k, 8u, 64u));
    EXPECT_EQ(most, std::clamp(16u * k, 32u, 256u));
  }
}

TEST(Pool, SharedPoolWorksInAForkedChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support starting threads after a multi-threaded fork";
#elif defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator does not take its locks around fork: a pool thread that is
  // freeing a finished task at that moment leaves the child's first allocation blocked.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while other threads allocate";
#else
  std::atomic<int> n{0};
  {
    TaskGroup g;
    g.forEach(100, 10, [&](std::size_t) { ++n; });
  }
  ASSERT_EQ(n.load(), 100);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);  // a child stuck on the parent's dead threads ends by SIGALRM
    std::atomic<int> m{0};
    TaskGroup g;
    g.forEach(100, 10, [&](std::size_t) { ++m; });
    g.wait();
    ::_exit(m.load() == 100 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
#endif
}

}  // namespace
}  // namespace crate_warden::workers
