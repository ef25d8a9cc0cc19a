// SPDX-License-Identifier: MIT
// The walk.
//
// The tree is read with descriptors, never by path: a directory is opened beneath the root's
// descriptor with openat2 (no symbolic link in any component; a path longer than PATH_MAX,
// which a customer can build, is resolved in pieces, so depth never stops a walk), listed with
// getdents64, its names sorted bytewise, and every entry read with one statx relative to the
// directory (without following a link). For anything but a link that statx also answers the
// timestamp read, so a non-link object costs one statx; a link costs a second, following one,
// and only where the criteria could make it a hit. Links are judged but never entered.
//
// Only the errnos of isGone (ENOENT, ENOTDIR, ELOOP) mean that a directory vanished under the
// walk; anything else (EMFILE, EIO) is a failure, never an object quietly reported as gone.
//
// Directories are read in parallel on the worker pool, one task per directory (a large one is
// split into slices of entries that run as tasks of their own). A task opens its directory when
// it starts and closes it when it ends, so open descriptors stay bounded by the pool's threads
// (plus the root), however many directories wait in the queue. Each entry's judgement holds one
// unit of the caller's semaphore, so at most that many run at once. A task hands its results to
// the receivers in batches, one lock per batch.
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
      : sink_(sink), crit_(std::move(crit)), group_(pool) {}

  void run();

 private:
  struct Listing {
    std::string rel;   // relative to the root ("" for the root)
    std::string path;  // as results show it
  };

  // The names of one directory, sorted bytewise; shared by the slices that judge them.
  struct Names {
    std::vector<char> buf;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and length in buf
    std::string_view view(const std::pair<std::size_t, std::size_t>& s) const {
      return std::string_view(buf.data() + s.first, s.second);
    }
  };
  static constexpr std::size_t kSlice = 2048;

  void listDir(const Listing& dir, int fd);
  void judgeEntries(const Listing& dir, int fd, const Names& names, std::size_t begin, std::size_t end);
  void openAndList(const Listing& dir);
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

// A directory that vanished (or was replaced) before it could be listed is judged a second
// time, as it is now.
void Walker::judgeAgain(const Listing& dir, Batch& out) {
  acquire();
  std::size_t slash = dir.rel.rfind('/');
  std::string parentRel = slash == std::string::npos ? "" : dir.rel.substr(0, slash);
  std::string name = slash == std::string::npos ? dir.rel : dir.rel.substr(slash + 1);
  auto parent = safefs::openBeneath(rootFd_.get(), parentRel, O_PATH | O_DIRECTORY);
  struct statx st {};
  int e = parent ? statxAt(parent->get(), name.c_str(), false, st) : parent.error().errnum();
  if (e == 0) {
    add(judge(crit_, dir.path, &st, {parent->get(), name.c_str(), true}), out);
  } else if (isGone(e)) {
    add(judge(crit_, dir.path, nullptr, {}), out);
  } else {
    out.errors.push_back(sysError("lstat", dir.path, e));
  }
  release();
}

void Walker::openAndList(const Listing& dir) {
  if (stopped()) return;
  auto fd = safefs::openBeneath(rootFd_.get(), dir.rel, O_RDONLY | O_DIRECTORY);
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
  listDir(dir, fd->get());
}

void Walker::listDir(const Listing& dir, int fd) {
  // Read every name first: the listing is sorted before anything is judged.
  auto names = std::make_shared<Names>();
  alignas(8) char buf[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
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
      std::size_t len = std::strlen(nm);
      names->spans.emplace_back(names->buf.size(), len);
      names->buf.insert(names->buf.end(), nm, nm + len + 1);
    }
  }
  std::sort(names->spans.begin(), names->spans.end(),
            [&](const auto& a, const auto& b) { return names->view(a) < names->view(b); });

  // A large directory is judged in slices on several threads; each slice opens the directory
  // again (beneath the root, no links) so that no descriptor waits in the queue.
  const std::size_t n = names->spans.size();
  for (std::size_t begin = kSlice; begin < n && !stopped(); begin += kSlice) {
    group_.run([this, dir, names, begin, end = std::min(n, begin + kSlice)] {
      if (stopped()) return;
      auto again = safefs::openBeneath(rootFd_.get(), dir.rel, O_PATH | O_DIRECTORY);
      if (!again && !isGone(again.error())) {
        // Out of descriptors, an I/O error: the directory cannot be read, which stops the walk
        // as any other failed listing does. Its entries are not gone.
        stop(sysError("open", dir.path, again.error().errnum()));
        return;
      }
      // Gone meanwhile: its entries are judged as gone.
      judgeEntries(dir, again ? again->get() : -1, *names, begin, end);
    });
  }
  judgeEntries(dir, fd, *names, 0, std::min(n, kSlice));
}

void Walker::judgeEntries(const Listing& dir, int fd, const Names& names, std::size_t begin,
                          std::size_t end) {
  SpareBatch spare;
  Batch& batch = *spare;
  std::vector<Listing> subdirs;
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
    if (isDir) {
      subdirs.push_back(Listing{joinPath(dir.rel, names.view(s)), path});
    }
    if (batch.hits.results.size() + batch.misses.results.size() >= kBatchResults) deliver(batch);
  }
  deliver(batch);
  if (stopped()) return;
  for (auto& sub : subdirs) {
    group_.run([this, sub = std::move(sub)] { openAndList(sub); });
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
      listDir(Listing{"", root}, fd);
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
