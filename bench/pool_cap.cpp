// SPDX-License-Identifier: MIT
// Walks a directory tree on the worker pool at several thread counts and prints the time of
// each, to choose the pool's default thread cap.
//
//   pool_cap ROOT [RUNS] [THREADS...]      (defaults: 5 runs; 1 2 4 8 16 32 64 threads)
//
// One task per directory: openat relative to the parent's descriptor, getdents64, names
// sorted, statx of every entry without following links; subdirectories become new tasks.
// Make a tree with make_tree.py (e.g. 200k objects) in a temporary directory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/workers/workers.hpp"

namespace {

using crate_warden::workers::Pool;
using crate_warden::workers::TaskGroup;

struct DirFd {
  int fd;
  explicit DirFd(int f) : fd(f) {}
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Walk {
  TaskGroup* group;
  std::atomic<uint64_t> objects{0};
  std::atomic<uint64_t> errors{0};

  void dir(std::shared_ptr<DirFd> parent, std::string name) {
    int fd = ::openat(parent ? parent->fd : AT_FDCWD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    parent.reset();  // the child's descriptor is all the subtree needs
    if (fd < 0) {
      ++errors;
      return;
    }
    auto self = std::make_shared<DirFd>(fd);
    std::vector<std::string> names;
    alignas(8) char buf[32768];
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0) ++errors;
        break;
      }
      for (long off = 0; off < n;) {
        struct Dirent {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        auto* d = reinterpret_cast<Dirent*>(buf + off);
        if (std::strcmp(d->name, ".") != 0 && std::strcmp(d->name, "..") != 0) names.emplace_back(d->name);
        off += d->reclen;
      }
    }
    std::sort(names.begin(), names.end());
    for (auto& entry : names) {
      struct statx sx;
      if (::statx(fd, entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        ++errors;
        continue;
      }
      ++objects;
      if (S_ISDIR(sx.stx_mode)) group->run([this, self, e = std::move(entry)] { dir(self, e); });
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [RUNS] [THREADS...]\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<unsigned> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));
  if (counts.empty()) counts = {1, 2, 4, 8, 16, 32, 64};

  // Queued directories hold their parent's descriptor until they open their own.
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  // CPU time beside wall time: on a busy machine the wall time of many threads also reflects
  // the larger share of the CPU they win from other processes.
  auto cpuMs = [] {
    rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
  };
  std::printf("threads  median_ms  min_ms  cpu_ms  objects  errors\n");
  for (unsigned threads : counts) {
    Pool pool(threads);
    std::vector<double> ms, cpu;
    uint64_t objects = 0, errors = 0;
    for (int r = 0; r < runs; ++r) {
      TaskGroup group(pool);
      Walk walk{&group};
      auto start = std::chrono::steady_clock::now();
      double cpuStart = cpuMs();
      group.run([&] { walk.dir(nullptr, root); });
      group.wait();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      cpu.push_back(cpuMs() - cpuStart);
      objects = walk.objects;
      errors = walk.errors;
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%7u  %9.1f  %6.1f  %6.1f  %7llu  %6llu\n", threads, ms[ms.size() / 2], ms.front(), cpu[cpu.size() / 2],
                static_cast<unsigned long long>(objects), static_cast<unsigned long long>(errors));
    std::fflush(stdout);
  }
  return 0;
}
