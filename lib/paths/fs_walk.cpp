// SPDX-License-Identifier: MIT
// The walk.
//
// The tree is read with descriptors, never by path: a directory is opened from its parent's
// descriptor with openat2 (one name, beneath the parent, not a symbolic link), or, where the
// parent was not kept open, beneath the root's descriptor (no symbolic link in any component; a
// path longer than PATH_MAX, which a customer can build, is resolved in pieces, so depth never
// stops a walk), listed with getdents64, and every entry read with one statx relative to the
// directory (without following a link). For anything but a link that statx also answers the
// timestamp read, so a non-link object costs one statx; a link costs a second, following one,
// and only where the criteria could make it a hit. Links are judged but never entered.
//
// Only the errnos of isGone (ENOENT, ENOTDIR, ELOOP) mean that a directory vanished under the
// walk; anything else (EMFILE, EIO) is a failure, never an object quietly reported as gone.
//
// Directories are read in parallel on the worker pool. A listing of up to kStreamAt names is
// read whole and its names sorted bytewise before they are judged (a large one in slices that
// run as tasks of their own); a longer one is judged while getdents64 delivers it, a slice at
// a time in listing order, with at most one slice per pool thread waiting in the queue (beyond
// that the reader judges the slice itself), so that a directory of a million names never sits
// in memory whole. The receivers get results in no particular order either way.
//
// Subdirectories are queued as batches of names that one task opens one after the other. A
// directory whose subdirectories or slices are still queued is kept open for them when the
// process's descriptor budget (safefs::FdBudget) has room: a child then opens from it with one
// lookup, so a chain of any depth costs lookups linear in its depth. Without room they open
// beneath the root as before. Each running task takes work units of that budget for the
// descriptors it opens and each kept directory a kept unit, so open descriptors stay within
// the budget: with few descriptors the walk runs with less parallelism, never into EMFILE.
// Each entry's judgement holds one unit of the caller's semaphore, so at most that many run at
// once. A task hands its results to the receivers in batches, one lock per batch.
//
// An error that stops the walk (a directory that cannot be listed for a reason other than its
// absence) sets a flag: queued directories are dropped, running tasks judge no further
// entries, what was judged is delivered, and the error is sent after everything else.
#include "lib/paths/fs_walk.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/paths/fs_judge.hpp"
#include "lib/paths/path_helpers.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/safefs/unique_fd.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::paths::detail {
namespace {

using CritPtr = std::shared_ptr<const FsSearchCriteria>;
using safefs::UniqueFd;

// Results on their way to the receivers. Their paths are gathered in one buffer per side and
// moved into one pooled block per delivery, so a path costs no allocation of its own.
struct Batch {
  struct Side {
    std::vector<FsSearchResult> results;
    std::string paths;                                 // each path, then a NUL
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset and length in paths
    void add(FsSearchResult&& r, std::string_view path) {
      spans.emplace_back(static_cast<uint32_t>(paths.size()), static_cast<uint32_t>(path.size()));
      paths.append(path);
      paths.push_back('\0');
      results.push_back(std::move(r));
    }
    // Gives every result its path in one new block.
    void pool() {
      if (results.empty()) return;
      auto* block = detail::PathBlock::make(paths.size());
      std::memcpy(block->bytes(), paths.data(), paths.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        results[i].Path = PooledPath(block, spans[i].first, spans[i].second);
      }
      detail::PathBlock::unref(block);
    }
    void clear() {
      results.clear();
      paths.clear();
      spans.clear();
    }
  };
  Side hits, misses;
  std::vector<Error> errors;
  bool empty() const { return hits.results.empty() && misses.results.empty() && errors.empty(); }
};

// Results handed over per lock. Small enough that a batch's vectors stay below malloc's mmap
// threshold, so their memory is reused rather than faulted in afresh for every batch.
constexpr std::size_t kBatchResults = 256;

// A batch whose vectors keep their capacity: it is taken from its thread's spares and given
// back empty, so a thread grows its batch vectors once, not once per directory.
class SpareBatch {
 public:
  SpareBatch() {
    if (!spares().empty()) {
      b_ = std::move(spares().back());
      spares().pop_back();
    }
  }
  ~SpareBatch() {
    if (b_.empty()) spares().push_back(std::move(b_));
  }
  SpareBatch(const SpareBatch&) = delete;
  SpareBatch& operator=(const SpareBatch&) = delete;
  Batch& operator*() { return b_; }

 private:
  static std::vector<Batch>& spares() {
    thread_local std::vector<Batch> s;
    return s;
  }
  Batch b_;
};

class Walker {
 public:
  Walker(FsSearchCriteriaAsync& sink, CritPtr crit, workers::Pool& pool)
      : sink_(sink), crit_(std::move(crit)), maxInFlight_(std::max(1u, pool.threads())), group_(pool) {}

  void run();

 private:
  // A directory kept open for the tasks that still need it (its subdirectories open from it;
  // the slices of its listing judge through it).
  using KeptPtr = std::shared_ptr<const safefs::KeptFd>;

  struct Listing {
    KeptPtr parent;    // the parent directory when it was kept open; null: open beneath the root
    std::string rel;   // relative to the root ("" for the root)
    std::string path;  // as results show it
    const char* name() const {
      std::size_t slash = rel.rfind('/');
      return rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    }
  };

  // The directory a task reads: its own descriptor, a kept one, or the root's.
  struct Handle {
    UniqueFd own;
    KeptPtr kept;
    int borrowed = -1;
    int fd() const { return kept ? kept->get() : own ? own.get() : borrowed; }
  };

  // Names of a directory (or of a part of its listing); shared by the slices that judge them.
  struct Names {
    std::vector<char> buf;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and length in buf
    std::string_view view(const std::pair<std::size_t, std::size_t>& s) const {
      return std::string_view(buf.data() + s.first, s.second);
    }
    void add(const char* nm, std::size_t len) {
      spans.emplace_back(buf.size(), len);
      buf.insert(buf.end(), nm, nm + len + 1);
    }
    std::size_t size() const { return spans.size(); }
  };
  using NamesPtr = std::shared_ptr<const Names>;

  // Entries judged per task of a large directory.
  static constexpr std::size_t kSlice = 2048;
  // A listing of more names than this is judged while it is read, in listing order.
  static constexpr std::size_t kStreamAt = 4 * kSlice;
  // Subdirectories opened one after the other by one task, at most.
  static constexpr std::size_t kSubdirBatch = 64;
  // Work units of a task that reads a directory: its descriptor, and one opened beside it (a
  // piece of a long path, the parent of a vanished directory).
  static constexpr int64_t kTaskUnits = 2;

  Result<UniqueFd> openDir(const Listing& dir, int flags) const;
  void openAndList(const Listing& dir);
  void listDir(const Listing& dir, Handle h);
  void share(Handle& h);
  void judgeSlice(const Listing& dir, const Handle& h, const NamesPtr& names, std::size_t begin,
                  std::size_t end);
  void judgeEntries(const Listing& dir, Handle& h, const Names& names, std::size_t begin, std::size_t end);
  void queueSubdirs(const Listing& dir, Handle& h, Names& subdirs);
  void judgeAgain(const Listing& dir, Batch& out);
  void add(Result<FsSearchResult> r, Batch& out);
  // The hot path of add: the result record is built only when it is handed out.
  void addJudged(const std::string& path, const struct statx* st, const TimesSource& ts, Batch& out);
  void deliver(Batch& b);
  void stop(Error e);
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  void acquire();
  void release();

  FsSearchCriteriaAsync& sink_;
  CritPtr crit_;
  UniqueFd rootFd_;
  std::mutex sinkMu_;
  std::atomic<bool> stopped_{false};
  std::mutex errMu_;
  std::optional<Error> walkError_;
  const std::size_t maxInFlight_;  // chunks of streamed listings queued at once
  std::atomic<std::size_t> chunksInFlight_{0};
  workers::TaskGroup group_;  // last: destroyed first, waiting for tasks that use the rest
};

void Walker::acquire() {
  if (sink_.Semaphore != nullptr) sink_.Semaphore->acquire();
}

void Walker::release() {
  if (sink_.Semaphore != nullptr) sink_.Semaphore->release();
}

void Walker::stop(Error e) {
  std::lock_guard lock(errMu_);
  if (!walkError_) walkError_ = std::move(e);
  stopped_.store(true, std::memory_order_relaxed);
}

void Walker::add(Result<FsSearchResult> r, Batch& out) {
  if (!r) {
    out.errors.push_back(std::move(r.error()));
  } else if (r->isHit() ? !crit_->NoMatch : !crit_->NoMismatch) {
    PooledPath path = std::move(r->Path);
    (r->isHit() ? out.hits : out.misses).add(std::move(*r), path.view());
  }
}

void Walker::addJudged(const std::string& path, const struct statx* st, const TimesSource& ts, Batch& out) {
  thread_local FsSearchResult scratch;
  if (auto e = judgeInto(*crit_, path, st, ts, scratch)) {
    out.errors.push_back(std::move(*e));
    return;
  }
  const bool hit = scratch.isHit();
  if (hit ? crit_->NoMatch : crit_->NoMismatch) return;
  auto& dest = hit ? out.hits : out.misses;
  if (dest.results.capacity() == 0) dest.results.reserve(kBatchResults);
  dest.add(FsSearchResult(scratch), path);
}

void Walker::deliver(Batch& b) {
  if (b.empty()) return;
  // The blocks are made before the lock is taken: the receivers' lock guards only the calls.
  b.hits.pool();
  b.misses.pool();
  std::lock_guard lock(sinkMu_);
  for (auto& e : b.errors) sink_.OnError(e);
  for (auto& h : b.hits.results) sink_.OnHit(std::move(h));
  for (auto& m : b.misses.results) sink_.OnMiss(std::move(m));
  b.hits.clear();
  b.misses.clear();
  b.errors.clear();
}

Result<UniqueFd> Walker::openDir(const Listing& dir, int flags) const {
  // From the kept parent: one name, beneath it, not a link. Otherwise beneath the root.
  if (dir.parent) return safefs::openBeneath(dir.parent->get(), dir.name(), flags);
  return safefs::openBeneath(rootFd_.get(), dir.rel, flags);
}

// A directory that vanished (or was replaced) before it could be listed is judged a second
// time, as it is now.
void Walker::judgeAgain(const Listing& dir, Batch& out) {
  acquire();
  UniqueFd opened;
  int parentFd = -1;
  int e = 0;
  if (dir.parent) {
    parentFd = dir.parent->get();
  } else {
    std::size_t slash = dir.rel.rfind('/');
    std::string parentRel = slash == std::string::npos ? "" : dir.rel.substr(0, slash);
    auto parent = safefs::openBeneath(rootFd_.get(), parentRel, O_PATH | O_DIRECTORY);
    if (parent) {
      opened = std::move(*parent);
      parentFd = opened.get();
    } else {
      e = parent.error().errnum();
    }
  }
  const char* name = dir.name();
  struct statx st {};
  if (e == 0) e = statxAt(parentFd, name, false, st);
  if (e == 0) {
    add(judge(crit_, dir.path, &st, {parentFd, name, true}), out);
  } else if (isGone(e)) {
    add(judge(crit_, dir.path, nullptr, {}), out);
  } else {
    out.errors.push_back(sysError("lstat", dir.path, e));
  }
  release();
}

void Walker::openAndList(const Listing& dir) {
  if (stopped()) return;
  safefs::FdUnits units(kTaskUnits);
  auto fd = openDir(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    int e = fd.error().errnum();
    if (isGone(e)) {
      Batch b;
      judgeAgain(dir, b);
      deliver(b);
    } else {
      stop(sysError("open", dir.path, e));
    }
    return;
  }
  Handle h;
  h.own = std::move(*fd);
  listDir(dir, std::move(h));
}

// Keeps the task's own descriptor open for the tasks that will need it, when the budget has
// room; without it they open the directory again.
void Walker::share(Handle& h) {
  if (h.kept || !h.own) return;
  h.kept = safefs::KeptFd::keep(h.own);
}

void Walker::listDir(const Listing& dir, Handle h) {
  // A listing of up to kStreamAt names is read whole and sorted before anything is judged. A
  // longer one is judged while it is read, a slice at a time in listing order, so that its
  // names never all sit in memory: at most maxInFlight_ slices wait for a thread, and beyond
  // that the reader judges a slice itself.
  auto names = std::make_shared<Names>();
  bool streaming = false;
  auto handOut = [&](const NamesPtr& part, std::size_t begin, std::size_t end) {
    if (chunksInFlight_.load(std::memory_order_relaxed) < maxInFlight_) {
      chunksInFlight_.fetch_add(1, std::memory_order_relaxed);
      group_.run([this, dir, kept = h.kept, borrowed = h.borrowed, part, begin, end] {
        Handle view;
        view.kept = kept;
        view.borrowed = borrowed;
        judgeSlice(dir, view, part, begin, end);
        chunksInFlight_.fetch_sub(1, std::memory_order_relaxed);
      });
    } else {
      judgeEntries(dir, h, *part, begin, end);
    }
  };
  alignas(8) char buf[32768];
  for (;;) {
    if (stopped()) return;
    long n = ::syscall(SYS_getdents64, h.fd(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      int e = errno;
      if (e == ENOENT) break;  // removed while being read: what was read stands
      stop(sysError("readdirent", dir.path, e));
      return;
    }
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      names->add(nm, std::strlen(nm));
    }
    if (!streaming && names->size() >= kStreamAt) {
      streaming = true;
      share(h);
      NamesPtr first = std::move(names);
      for (std::size_t begin = 0; begin < first->size(); begin += kSlice) {
        handOut(first, begin, std::min(first->size(), begin + kSlice));
      }
      names = std::make_shared<Names>();
    } else if (streaming && names->size() >= kSlice) {
      NamesPtr part = std::move(names);
      handOut(part, 0, part->size());
      names = std::make_shared<Names>();
    }
  }
  if (streaming) {
    if (names->size() != 0) judgeEntries(dir, h, *names, 0, names->size());
    return;
  }
  std::sort(names->spans.begin(), names->spans.end(),
            [&](const auto& a, const auto& b) { return names->view(a) < names->view(b); });

  // A larger directory is judged in slices on several threads.
  const std::size_t n = names->size();
  if (n > kSlice) share(h);
  NamesPtr sorted = names;
  for (std::size_t begin = kSlice; begin < n && !stopped(); begin += kSlice) {
    group_.run(
        [this, dir, kept = h.kept, borrowed = h.borrowed, sorted, begin, end = std::min(n, begin + kSlice)] {
          Handle view;
          view.kept = kept;
          view.borrowed = borrowed;
          judgeSlice(dir, view, sorted, begin, end);
        });
  }
  judgeEntries(dir, h, *names, 0, std::min(n, kSlice));
}

// A slice of a listing on a task of its own: through the directory's kept descriptor, or by
// opening the directory again.
void Walker::judgeSlice(const Listing& dir, const Handle& view, const NamesPtr& names, std::size_t begin,
                        std::size_t end) {
  if (stopped()) return;
  Handle h;
  h.kept = view.kept;
  h.borrowed = view.borrowed;
  std::optional<safefs::FdUnits> units;
  if (h.fd() < 0) {
    units.emplace(kTaskUnits);
    auto again = openDir(dir, O_PATH | O_DIRECTORY);
    if (!again && !isGone(again.error())) {
      // Out of descriptors, an I/O error: the directory cannot be read, which stops the walk
      // as any other failed listing does. Its entries are not gone.
      stop(sysError("open", dir.path, again.error().errnum()));
      return;
    }
    // Gone meanwhile: its entries are judged as gone.
    if (again) h.own = std::move(*again);
  }
  judgeEntries(dir, h, *names, begin, end);
}

void Walker::judgeEntries(const Listing& dir, Handle& h, const Names& names, std::size_t begin,
                          std::size_t end) {
  SpareBatch spare;
  Batch& batch = *spare;
  Names subdirs;
  const int fd = h.fd();
  // The directory's path and "/", then each name in turn.
  std::string path = dir.path;
  if (path.back() != '/') path.push_back('/');
  const std::size_t dirLen = path.size();
  for (std::size_t i = begin; i < end; ++i) {
    if (stopped()) break;
    const auto& s = names.spans[i];
    const char* name = names.buf.data() + s.first;
    path.resize(dirLen);
    path.append(names.view(s));
    acquire();
    struct statx st {};
    int e = fd < 0 ? ENOENT : statxAt(fd, name, false, st);
    bool isDir = false;
    if (e == 0) {
      isDir = S_ISDIR(st.stx_mode);
      addJudged(path, &st, {fd, name, true}, batch);
    } else if (e == ENOENT) {
      addJudged(path, nullptr, {}, batch);
    } else {
      batch.errors.push_back(sysError("lstat", path, e));
    }
    release();
    if (isDir) subdirs.add(name, s.second);
    if (batch.hits.results.size() + batch.misses.results.size() >= kBatchResults) deliver(batch);
  }
  deliver(batch);
  queueSubdirs(dir, h, subdirs);
}

// The subdirectories go to the queue in small batches of names (a directory of a million
// subdirectories queues about 200 bytes for each, not a task), each batch opening its
// directories one after the other from the kept parent.
void Walker::queueSubdirs(const Listing& dir, Handle& h, Names& subdirs) {
  const std::size_t n = subdirs.size();
  if (n == 0 || stopped()) return;
  share(h);
  auto shared = std::make_shared<const Names>(std::move(subdirs));
  const std::size_t per = std::clamp<std::size_t>((n + maxInFlight_ - 1) / maxInFlight_, 1, kSubdirBatch);
  for (std::size_t begin = 0; begin < n; begin += per) {
    group_.run([this, parent = h.kept, rel = dir.rel, path = dir.path, shared, begin,
                end = std::min(n, begin + per)] {
      for (std::size_t i = begin; i < end && !stopped(); ++i) {
        const std::string_view name = shared->view(shared->spans[i]);
        Listing sub{parent, joinPath(rel, name), path};
        if (sub.path.back() != '/') sub.path.push_back('/');
        sub.path.append(name);
        openAndList(sub);
      }
    });
  }
}

void Walker::run() {
  const std::string& root = crit_->Root;
  struct statx st {};
  int e = statxAt(AT_FDCWD, root.c_str(), false, st);
  if (e != 0 && e != ENOENT) {
    std::lock_guard lock(sinkMu_);
    sink_.OnError(sysError("lstat", root, e));
    return;
  }
  Batch batch;
  acquire();
  add(judge(crit_, root, e == 0 ? &st : nullptr, {AT_FDCWD, root.c_str(), true}), batch);
  release();
  deliver(batch);
  if (e == 0 && S_ISDIR(st.stx_mode)) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      e = errno;
      if (isGone(e)) {
        // Vanished or replaced between the two reads: judged again as it is now.
        struct statx again {};
        int e2 = statxAt(AT_FDCWD, root.c_str(), false, again);
        acquire();
        add(judge(crit_, root, e2 == 0 ? &again : nullptr, {AT_FDCWD, root.c_str(), true}), batch);
        release();
        deliver(batch);
      } else {
        stop(sysError("open", root, e));
      }
    } else {
      rootFd_.reset(fd);
      {
        safefs::FdUnits units(kTaskUnits);
        Handle h;
        h.borrowed = fd;
        listDir(Listing{nullptr, "", root}, std::move(h));
      }
      group_.wait();
    }
  }
  std::lock_guard lock(errMu_);
  if (walkError_) {
    std::lock_guard sinkLock(sinkMu_);
    sink_.OnError(*walkError_);
  }
}

}  // namespace

void walk(FsSearchCriteriaAsync& sink, std::shared_ptr<const FsSearchCriteria> crit, workers::Pool& pool) {
  Walker w(sink, std::move(crit), pool);
  w.run();
}

}  // namespace crate_warden::paths::detail
