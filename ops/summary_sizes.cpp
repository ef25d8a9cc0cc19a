// SPDX-License-Identifier: MIT
// The walk behind the storage summary.
//
// It reads the tree the way the filesystem search does (a directory opened from its kept
// parent's descriptor with one name, or beneath the root's descriptor, never through a symbolic
// link; listed with getdents64; every entry read with one statx relative to the directory
// without following a link), but keeps nothing per object: the summary needs three sums. The
// sums do not depend on the order of anything, so nothing is sorted: every listing is counted
// while getdents64 delivers it, a slice of names at a time, and a slice goes to another pool
// task while fewer than one per thread wait in the queue (otherwise the reader counts it
// itself), so a directory of a million names never sits in memory whole. Each task adds its
// counts to atomic totals once, and queues the subdirectories it found as small batches of
// names, opened one after the other from the directory, which is kept open for them while the
// process's descriptor budget (safefs::FdBudget) has room; without room they open beneath the
// root. Running tasks take work units of that budget and kept directories kept units, so the
// walk stays within the descriptor limit and a chain of any depth costs linear lookups.
//
// Unlike the search, the summary has no use for a partial answer: the first error of any kind
// stops the walk (queued directories are dropped, running tasks stop at their next entry) and
// is returned.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/safefs/fd_budget.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/safefs/unique_fd.hpp"
#include "lib/workers/workers.hpp"
#include "ops/summary.hpp"

namespace crate_warden::ops {
namespace {

using safefs::UniqueFd;

constexpr std::size_t kSlice = 2048;      // entries per task of a large directory
constexpr std::size_t kSubdirBatch = 64;  // subdirectories opened one after the other by a task
constexpr int64_t kTaskUnits = 2;         // a task's directory and a piece of a long path

int statxAt(int dirfd, const char* name, struct statx& st) {
  constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  return ::statx(dirfd, name, kFlags, STATX_TYPE | STATX_MODE | STATX_SIZE, &st) == 0 ? 0 : errno;
}

using KeptPtr = std::shared_ptr<const safefs::KeptFd>;

// The names of one directory (or a slice of it), NUL-terminated one after the other.
struct Names {
  std::vector<char> buf;
  std::vector<std::size_t> offsets;
  void add(const char* nm) {
    offsets.push_back(buf.size());
    buf.insert(buf.end(), nm, nm + std::strlen(nm) + 1);
  }
  std::size_t size() const { return offsets.size(); }
  const char* at(std::size_t i) const { return buf.data() + offsets[i]; }
};
using NamesPtr = std::shared_ptr<const Names>;

class SizeWalk {
 public:
  SizeWalk(std::string root, workers::Pool& pool)
      : root_(std::move(root)), maxInFlight_(std::max(1u, pool.threads())), group_(pool) {}

  struct Totals {
    uint64_t dirs = 0, files = 0, bytes = 0;
  };
  Result<Totals> run();

 private:
  // The directory a task reads: its own descriptor, a kept one, or the root's.
  struct Handle {
    UniqueFd own;
    KeptPtr kept;
    int borrowed = -1;
    int fd() const { return kept ? kept->get() : own ? own.get() : borrowed; }
  };

  std::string pathOf(std::string_view rel) const;
  Result<UniqueFd> openDir(const KeptPtr& parent, const std::string& rel, int flags) const;
  void readDir(const KeptPtr& parent, const std::string& rel);
  void listDir(const KeptPtr& parent, const std::string& rel, Handle h);
  void share(Handle& h);
  void readEntries(const std::string& rel, Handle& h, const Names& names);
  void stop(Error e);
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  std::string root_;
  UniqueFd rootFd_;
  std::atomic<uint64_t> dirs_{0}, files_{0}, bytes_{0};
  std::atomic<bool> stopped_{false};
  std::mutex errMu_;
  std::optional<Error> error_;
  const std::size_t maxInFlight_;  // slices of listings queued at once
  std::atomic<std::size_t> slicesInFlight_{0};
  workers::TaskGroup group_;  // last: destroyed first, waiting for the tasks that use the rest
};

std::string SizeWalk::pathOf(std::string_view rel) const {
  if (rel.empty()) return root_;
  std::string p = root_;
  if (!p.ends_with('/')) p += '/';
  p += rel;
  return p;
}

void SizeWalk::stop(Error e) {
  std::lock_guard lock(errMu_);
  if (!error_) error_ = std::move(e);
  stopped_.store(true, std::memory_order_relaxed);
}

Result<UniqueFd> SizeWalk::openDir(const KeptPtr& parent, const std::string& rel, int flags) const {
  // From the kept parent: one name beneath it, not a link. Otherwise beneath the root, no link
  // in any component; a path longer than PATH_MAX opens in pieces.
  if (parent) {
    std::size_t slash = rel.rfind('/');
    return safefs::openBeneath(parent->get(), std::string_view(rel).substr(slash + 1), flags);
  }
  return safefs::openBeneath(rootFd_.get(), rel, flags);
}

void SizeWalk::share(Handle& h) {
  if (h.kept || !h.own) return;
  h.kept = safefs::KeptFd::keep(h.own);
}

void SizeWalk::readDir(const KeptPtr& parent, const std::string& rel) {
  if (stopped()) return;
  safefs::FdUnits units(kTaskUnits);
  auto opened = openDir(parent, rel, O_RDONLY | O_DIRECTORY);
  if (!opened) return stop(sysError("open", pathOf(rel), opened.error().errnum()));
  Handle h;
  h.own = std::move(*opened);
  listDir(parent, rel, std::move(h));
}

void SizeWalk::listDir(const KeptPtr& parent, const std::string& rel, Handle h) {
  auto names = std::make_shared<Names>();
  alignas(8) char buf[32768];
  for (bool more = true; more;) {
    if (stopped()) return;
    long n = ::syscall(SYS_getdents64, h.fd(), buf, sizeof buf);
    if (n < 0) return stop(sysError("readdirent", pathOf(rel), errno));
    more = n > 0;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      names->add(nm);
    }
    if (names->size() < kSlice && more) continue;
    if (more && slicesInFlight_.load(std::memory_order_relaxed) < maxInFlight_) {
      // Another task counts this slice, through the kept directory or by opening it again.
      share(h);
      slicesInFlight_.fetch_add(1, std::memory_order_relaxed);
      group_.run(
          [this, parent, rel, kept = h.kept, borrowed = h.borrowed, part = NamesPtr(std::move(names))] {
            Handle view;
            view.kept = kept;
            view.borrowed = borrowed;
            std::optional<safefs::FdUnits> units;
            if (!stopped() && view.fd() < 0) {
              units.emplace(kTaskUnits);
              auto again = openDir(parent, rel, O_PATH | O_DIRECTORY);
              if (again) {
                view.own = std::move(*again);
              } else {
                stop(sysError("open", pathOf(rel), again.error().errnum()));
              }
            }
            if (!stopped()) readEntries(rel, view, *part);
            slicesInFlight_.fetch_sub(1, std::memory_order_relaxed);
          });
    } else {
      readEntries(rel, h, *names);
    }
    names = std::make_shared<Names>();
  }
}

void SizeWalk::readEntries(const std::string& rel, Handle& h, const Names& names) {
  Totals t;
  Names subdirs;
  const int fd = h.fd();
  for (std::size_t i = 0; i < names.size() && !stopped(); ++i) {
    const char* name = names.at(i);
    struct statx st {};
    if (int e = statxAt(fd, name, st); e != 0) {
      stop(sysError("lstat", pathOf(rel.empty() ? std::string(name) : rel + '/' + name), e));
      break;
    }
    t.bytes += st.stx_size;
    if (S_ISDIR(st.stx_mode)) {
      ++t.dirs;
      subdirs.add(name);
    } else if (S_ISREG(st.stx_mode)) {
      ++t.files;
    }
  }
  dirs_.fetch_add(t.dirs, std::memory_order_relaxed);
  files_.fetch_add(t.files, std::memory_order_relaxed);
  bytes_.fetch_add(t.bytes, std::memory_order_relaxed);
  const std::size_t n = subdirs.size();
  if (stopped() || n == 0) return;
  // The subdirectories go to the queue as small batches of names, not one task each.
  share(h);
  auto shared = std::make_shared<const Names>(std::move(subdirs));
  const std::size_t per = std::clamp<std::size_t>((n + maxInFlight_ - 1) / maxInFlight_, 1, kSubdirBatch);
  for (std::size_t begin = 0; begin < n; begin += per) {
    group_.run([this, parent = h.kept, rel, shared, begin, end = std::min(n, begin + per)] {
      for (std::size_t i = begin; i < end && !stopped(); ++i) {
        readDir(parent, rel.empty() ? std::string(shared->at(i)) : rel + '/' + shared->at(i));
      }
    });
  }
}

Result<SizeWalk::Totals> SizeWalk::run() {
  struct statx st {};
  if (int e = statxAt(AT_FDCWD, root_.c_str(), st); e != 0) return fail(sysError("lstat", root_, e));
  Totals t;
  t.bytes = st.stx_size;
  t.files = S_ISREG(st.stx_mode) ? 1 : 0;
  if (S_ISDIR(st.stx_mode)) {
    t.dirs = 1;
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", root_, errno));
    rootFd_.reset(fd);
    {
      safefs::FdUnits units(kTaskUnits);
      Handle h;
      h.borrowed = fd;
      listDir(nullptr, "", std::move(h));
    }
    group_.wait();
  }
  std::lock_guard lock(errMu_);
  if (error_) return fail(*error_);
  t.dirs += dirs_.load();
  t.files += files_.load();
  t.bytes += bytes_.load();
  return t;
}

}  // namespace

Result<void> Sizes(summaryData& d, const std::string& root, workers::Pool* pool) {
  SizeWalk walk(root, pool != nullptr ? *pool : workers::Pool::shared());
  auto totals = walk.run();
  if (!totals) return fail(totals.error());
  d.NumDirs = totals->dirs;
  d.NumFiles = totals->files;
  d.TotalSize = totals->bytes;
  // Without a regular file there is no average; 0 keeps the table's layout and reads plainly.
  d.AvgSize = d.NumFiles == 0 ? 0 : static_cast<double>(d.Usage.Used) / static_cast<double>(d.NumFiles);
  return {};
}

}  // namespace crate_warden::ops
