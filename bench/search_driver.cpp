// SPDX-License-Identifier: MIT
// The filesystem search as the operations use it, for the benchmark against find, bfs and fd.
//
//   search_driver old|new|summary ROOT [--workers N] [--threads N [--max-threads M]] [--count]
//
// old: regular files whose base name matches ^.*\.(7z|bak)$ and whose modification time lies
//      more than 720h back (what a cull dry run lists); new: the same, less than 24h back (what
//      the file-age check looks for). Both run SearchFsPaths, which keeps every hit and sorts
//      them by path as the operations do, and print one path per line (only the number with
//      --count).
// summary: directories (root included), regular files, and the sum of the sizes of every
//      object, as the storage summary counts them.
// --threads N runs on a pool of its own of N threads, growing up to M while they wait on
// storage (default: N, no growth). The pool's thread count, the most threads it had and the
// threads the process ended with go to standard error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/paths/fs_search.hpp"
#include "lib/sysinfo/procfs.hpp"
#include "lib/workers/workers.hpp"

namespace {

using namespace crate_warden;

int usage() {
  std::fputs(
      "usage: search_driver old|new|summary ROOT [--workers N] [--threads N [--max-threads M]] [--count]\n",
      stderr);
  return 2;
}

int threadsNow() {
  auto n = sysinfo::threadCount();
  return n ? static_cast<int>(*n) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view job = argv[1];
  paths::FsSearchCriteriaAsync c;
  c.Root = argv[2];
  uint64_t workers = 4096;
  bool countOnly = false;
  unsigned threads = 0;  // 0: the shared pool with its default cap
  unsigned maxThreads = 0;
  for (int i = 3; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--workers" && i + 1 < argc) {
      workers = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--max-threads" && i + 1 < argc) {
      maxThreads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--count") {
      countOnly = true;
    } else {
      return usage();
    }
  }
  workers::Semaphore sem(workers);
  if (workers != 0) c.Semaphore = &sem;
  std::unique_ptr<workers::Pool> own;
  if (threads != 0) own = std::make_unique<workers::Pool>(threads, maxThreads);
  workers::Pool& pool = own ? *own : workers::Pool::shared();
  c.Pool = &pool;

  uint64_t dirs = 0, files = 0, bytes = 0;
  int errors = 0;
  auto report = [&](const Error& e) {
    ++errors;
    std::fprintf(stderr, "error: %s\n", e.text().c_str());
  };
  if (job == "old" || job == "new") {
    // As the operations do it: every hit is kept, and the hits come back sorted by path.
    auto pattern = std::make_shared<const RE2>(R"(^.*\.(7z|bak)$)");
    const text::Time now = text::nowTime();
    static_cast<paths::FsSearchCriteria&>(c) =
        job == "old" ? paths::backupFilesOlderThan(c.Root, pattern, std::chrono::hours(720), now)
                     : paths::backupFilesNewerThan(c.Root, pattern, std::chrono::hours(24), now);
    auto out = paths::SearchFsPaths(c, c.Semaphore, &pool);
    for (const auto& e : out.errors) report(e);
    if (countOnly) {
      fmt::print("{}\n", out.hits.size());
    } else {
      std::string buf;
      for (const auto& h : out.hits) {
        buf += h.Path.view();
        buf += '\n';
        if (buf.size() > (1 << 16)) {
          std::fwrite(buf.data(), 1, buf.size(), stdout);
          buf.clear();
        }
      }
      std::fwrite(buf.data(), 1, buf.size(), stdout);
    }
  } else if (job == "summary") {
    c.TargetType = paths::modeAnyExceptRegular;  // every object is a hit
    c.NoMismatch = true;
    c.OnDone = [] {};
    c.OnError = report;
    c.OnHit = [&](paths::FsSearchResult&& r) {
      bytes += r.Size;
      if (r.Mode & paths::modeDir) ++dirs;
      if ((r.Mode & paths::modeAnyExceptRegular) == 0) ++files;
    };
    paths::SearchFsPathsAsync(std::move(c));
    fmt::print("dirs {} files {} bytes {}\n", dirs, files, bytes);
  } else {
    return usage();
  }
  std::fflush(stdout);
  std::fprintf(stderr, "pool threads %u (at most %u), process threads %d\n", pool.threads(),
               pool.peakThreads(), threadsNow());
  return errors == 0 ? 0 : 1;
}
