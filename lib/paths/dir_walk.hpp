// SPDX-License-Identifier: MIT
// The directory walk that the filesystem search and the storage summary share; what is done
// with every entry plugs into it (see Visitor below).
//
// The tree is read with descriptors, never by path: a directory is opened from its parent's
// descriptor with openat2 (one name, beneath the parent, not a symbolic link), or, where the
// parent was not kept open, beneath the root's descriptor (no symbolic link in any component; a
// path longer than PATH_MAX, which a customer can build, is resolved in pieces, so depth never
// stops a walk), listed with getdents64, and every entry read with one statx relative to the
// directory (without following a link). A visitor may decline entries by the type that the
// listing gives (d_type) and their name: those are not read at all, and a declined directory is
// entered without a statx of its own; an entry listed as DT_UNKNOWN is always read. On a cold
// disk a statx that is not made is an inode not fetched. Entries are read in listing order:
// reading a slice's entries in inode order instead gave nothing measurable on the cold 200k
// tree of bench/run (ext4; a directory's inodes lie within one inode-table read-ahead), with
// 8 threads or with one. Links are never entered.
//
// A directory's path is kept once, as its parent link and its own name (DirPath); a task builds a
// full path only when its visitor asks for one. So a chain of any depth costs time and memory
// linear in its depth, not in the sum of its paths' lengths.
//
// Directories are read in parallel on the worker pool. A visitor that wants its listings sorted
// gets a listing of up to kStreamAt names read whole and sorted bytewise (a large one in slices
// that run as tasks of their own); a longer listing, or any listing of a visitor that does not
// sort, is handed on while getdents64 delivers it, a slice at a time in listing order, with at
// most one slice per pool thread waiting in the queue (beyond that the reader takes the slice
// itself), so that a directory of a million names never sits in memory whole.
//
// Subdirectories are queued as batches of names that one task opens one after the other. A
// directory whose subdirectories or slices are still queued is kept open for them when the
// process's descriptor budget (safefs::FdBudget) has room: a child then opens from it with one
// lookup, so a chain of any depth costs lookups linear in its depth. Without room they open
// beneath the root. Each running task takes work units of that budget for the descriptors it
// opens and each kept directory a kept unit, so open descriptors stay within the budget: with
// few descriptors the walk runs with less parallelism, never into EMFILE.
//
// Vanished objects are misses in every walk: an entry whose statx says ENOENT, a directory
// that is gone or moved out from under the directory it was opened beneath before it could be
// opened (isGoneOrMoved: ENOENT, ENOTDIR, ELOOP, and EXDEV, openat2's answer to a directory
// renamed elsewhere while it was looked up), or a listing cut short by its directory's
// removal are handed to the visitor as gone, never as errors. Anything else (EMFILE, EIO,
// EACCES) is a failure: a directory that cannot be opened or listed stops the walk, and an
// entry's failed statx stops it when the visitor says so.
//
// A stop sets a flag: queued directories are dropped, running tasks look at no further entries,
// and the first error is kept for the caller.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "errs/error.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/sysinfo/unique_fd.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::paths::walk {

/// The entries that the walks of this process have looked at, for a status line: one
/// relaxed addition per slice of a listing, not per entry.
std::atomic<uint64_t>& walkedEntries();

using sysinfo::UniqueFd;
using KeptPtr = std::shared_ptr<const safefs::KeptFd>;

/// A directory met by the walk: its parent and its own name (the root: its whole path), shared
/// by every task that reads it or a directory below it.
class DirPath {
 public:
  /// A counted reference to a DirPath. The count is the DirPath's own: the release that drops it to
  /// zero is an acquire of every other release, so the last owner may take the parent link
  /// apart, and a long chain is freed one link at a time, not by a recursion as deep as it.
  class Ptr {
   public:
    Ptr() = default;
    Ptr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as a null shared pointer
    Ptr(const Ptr& o) : d_(o.d_) {
      if (d_) d_->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    Ptr(Ptr&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    Ptr& operator=(Ptr o) noexcept {
      std::swap(d_, o.d_);
      return *this;
    }
    ~Ptr() { release(std::exchange(d_, nullptr)); }

    const DirPath* get() const { return d_; }
    const DirPath* operator->() const { return d_; }
    const DirPath& operator*() const { return *d_; }
    explicit operator bool() const { return d_ != nullptr; }
    void reset() { release(std::exchange(d_, nullptr)); }

   private:
    friend class DirPath;
    explicit Ptr(DirPath* d) : d_(d) {}
    static void release(DirPath* d);
    DirPath* d_ = nullptr;
  };

  static Ptr root(std::string path);
  static Ptr child(Ptr parent, std::string_view name);
  DirPath(const DirPath&) = delete;
  DirPath& operator=(const DirPath&) = delete;

  const DirPath* parent() const { return parent_.get(); }
  /// The name below the parent; the root's whole path.
  const std::string& name() const { return name_; }
  /// The length of path().
  std::size_t pathLength() const { return pathLen_; }
  /// The full path: the root, then the names joined with "/".
  std::string path() const;
  /// Writes the full path into out, then "/" unless it already ends with one; returns its size.
  std::size_t prefixInto(std::string& out) const;
  /// The path below the root ("" for the root).
  std::string rel() const;
  /// The path of name in this directory.
  std::string pathOf(std::string_view name) const;

  /// A word that the receiver of the walk's results keeps with this directory (0 until it sets
  /// one), so that it can tell a directory it has seen from the directory alone, without its
  /// path. The walk never reads it; one receiver at a time may use it.
  uint64_t tag() const { return tag_.load(std::memory_order_relaxed); }
  void setTag(uint64_t t) const { tag_.store(t, std::memory_order_relaxed); }

 private:
  DirPath(Ptr parent, std::string name, std::size_t len)
      : parent_(std::move(parent)), name_(std::move(name)), pathLen_(len) {}
  ~DirPath() = default;
  // Appends the names from the root's child (or the root itself, with root) down to this one.
  void append(std::string& out, bool withRoot) const;

  Ptr parent_;
  std::string name_;
  std::size_t pathLen_;
  mutable std::atomic<uint32_t> refs_{1};
  mutable std::atomic<uint64_t> tag_{0};
};

/// Names of a directory (or of a part of its listing), NUL-terminated one after the other, each
/// with the type that the listing gave it (a DT_ value; DT_UNKNOWN where it gave none).
struct Names {
  struct Span {
    std::size_t off, len;  // in buf
    unsigned char type = DT_UNKNOWN;
  };
  std::vector<char> buf;
  std::vector<Span> spans;
  std::string_view view(std::size_t i) const { return {buf.data() + spans[i].off, spans[i].len}; }
  const char* at(std::size_t i) const { return buf.data() + spans[i].off; }
  void add(const char* nm, std::size_t len, unsigned char type = DT_UNKNOWN) {
    spans.push_back(Span{buf.size(), len, type});
    buf.insert(buf.end(), nm, nm + len + 1);
  }
  std::size_t size() const { return spans.size(); }
  void sort() {
    std::sort(spans.begin(), spans.end(), [&](const Span& a, const Span& b) {
      return std::string_view(buf.data() + a.off, a.len) < std::string_view(buf.data() + b.off, b.len);
    });
  }
};

/// Where a task finds a directory: the directory, and its parent's descriptor when that was
/// kept open (null: it opens beneath the root).
struct Place {
  DirPath::Ptr dir;
  KeptPtr parentFd;
};

// Entries looked at per task of a large directory.
inline constexpr std::size_t kSlice = 2048;
// The same while the pool has grown because its threads wait on storage: a slow filesystem
// answers a directory's entries sooner from more threads.
inline constexpr std::size_t kSlowSlice = 64;
// A sorted listing of more names than this is handed on while it is read, in listing order.
inline constexpr std::size_t kStreamAt = 4 * kSlice;
// Subdirectories opened one after the other by one task, at most.
inline constexpr std::size_t kSubdirBatch = 64;
// Work units of a task that reads a directory.
inline constexpr int64_t kTaskUnits = safefs::FdUnits::kWalkDir;

/// The walk over a visitor V, which provides:
///
///   static constexpr bool kSorted;        listings sorted bytewise before they are visited
///   static constexpr unsigned kStatxMask; the statx fields an entry is read with
///   class Slice {                         one task's pass over some entries of one directory
///     Slice(V&, const DirPath&);
///     void entry(int dirfd, const char* name, std::size_t len, const struct statx& st);
///     void gone(const char* name, std::size_t len);   the entry vanished
///     std::optional<Error> failed(const char* name, std::size_t len, int err);  stops the walk
///                                                     when it returns an error
///     void finish();                                   after the last entry of the pass
///     bool wants(const char* name, std::size_t len, unsigned char type);  optional: whether an
///                                                     entry of the listed type (never DT_UNKNOWN)
///                                                     is read and visited; a directory that it
///                                                     declines is still walked
///   };
///   bool lists(int dirfd, const DirPath&);  optional: whether a directory, open at dirfd (the root
///                                       included), is listed; one it declines is left as it is,
///                                       with everything below it. Called from any thread.
///   void vanished(DirWalk<V>&, const Place&);  a directory gone before it could be opened
///
/// The calls of one Slice come from one thread; different Slices run at the same time.
template <class V>
class DirWalk {
 public:
  /// sem (optional) bounds the entries looked at once: a unit is held from an entry's statx to
  /// the end of its visit.
  DirWalk(V& v, workers::Pool& pool, workers::Semaphore* sem = nullptr)
      : v_(v), sem_(sem), pool_(pool), maxInFlight_(std::max(1u, pool.threads())), group_(pool) {}

  /// Walks below the directory open at rootFd (borrowed), whose path is rootPath; returns when
  /// every task has ended.
  void run(int rootFd, std::string rootPath) {
    rootFd_ = rootFd;
    {
      safefs::FdUnits units(kTaskUnits);
      Handle h;
      h.borrowed = rootFd;
      listDir(Place{DirPath::root(std::move(rootPath)), nullptr}, std::move(h));
    }
    group_.wait();
  }

  /// Stops the walk; the first error is kept.
  void stop(Error e) {
    std::lock_guard lock(errMu_);
    if (!error_) error_ = std::move(e);
    stopped_.store(true, std::memory_order_relaxed);
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  /// The error that stopped the walk, if any.
  std::optional<Error> error() const {
    std::lock_guard lock(errMu_);
    return error_;
  }

  void acquire() {
    if (sem_ != nullptr) sem_->acquire();
  }
  void release() {
    if (sem_ != nullptr) sem_->release();
  }

  /// The descriptor of the parent of a directory below the root (O_PATH): its kept one when
  /// there is one (fd stays empty), else opened beneath the root into fd. EXDEV when the parent
  /// was moved away meanwhile (isGoneOrMoved).
  Result<int> parentOf(const Place& p, UniqueFd& fd) const {
    if (p.parentFd) return p.parentFd->get();
    auto opened = safefs::openBeneath(rootFd_, p.dir->parent()->rel(), O_PATH | O_DIRECTORY);
    if (!opened) return fail(opened.error());
    fd = std::move(*opened);
    return fd.get();
  }

 private:
  // The directory a task reads: its own descriptor, a kept one, or the root's.
  struct Handle {
    UniqueFd own;
    KeptPtr kept;
    int borrowed = -1;
    int fd() const { return kept ? kept->get() : own ? own.get() : borrowed; }
  };
  // What a queued task takes of a Handle: its shared or borrowed descriptor, never its own.
  struct View {
    KeptPtr kept;
    int borrowed = -1;
  };
  static View viewOf(const Handle& h) { return View{h.kept, h.borrowed}; }
  using NamesPtr = std::shared_ptr<const Names>;

  Result<UniqueFd> open(const Place& p, int flags) const {
    // From the kept parent: one name, beneath it, not a link. Otherwise beneath the root.
    if (p.parentFd) return safefs::openBeneath(p.parentFd->get(), p.dir->name(), flags);
    return safefs::openBeneath(rootFd_, p.dir->rel(), flags);
  }

  // Keeps the task's own descriptor open for the tasks that will need it, when the budget has
  // room; without it they open the directory again.
  static void share(Handle& h) {
    if (h.kept || !h.own) return;
    h.kept = safefs::KeptFd::keep(h.own);
  }

  void openAndList(const Place& p) {
    if (stopped()) return;
    safefs::FdUnits units(kTaskUnits);
    auto fd = open(p, O_RDONLY | O_DIRECTORY);
    if (!fd) {
      const int e = fd.error().errnum();
      if (isGoneOrMoved(e)) {
        v_.vanished(*this, p);
      } else {
        stop(sysError("open", p.dir->path(), e));
      }
      return;
    }
    Handle h;
    h.own = std::move(*fd);
    listDir(p, std::move(h));
  }

  // Hands a part of a listing to another task while fewer than one per thread wait; beyond
  // that the reader looks at it itself.
  void handOut(const Place& p, Handle& h, const NamesPtr& part, std::size_t begin, std::size_t end) {
    if (slicesInFlight_.load(std::memory_order_relaxed) < maxInFlight_) {
      share(h);
      slicesInFlight_.fetch_add(1, std::memory_order_relaxed);
      group_.run([this, p, view = viewOf(h), part, begin, end] {
        visitSlice(p, view, part, begin, end);
        slicesInFlight_.fetch_sub(1, std::memory_order_relaxed);
      });
    } else {
      visitEntries(p, h, *part, begin, end);
    }
  }

  static constexpr bool kPrunes = requires(V & v, int fd, const DirPath& d) {
    { v.lists(fd, d) } -> std::same_as<bool>;
  };

  void listDir(const Place& p, Handle h) {
    if constexpr (kPrunes) {
      if (!v_.lists(h.fd(), *p.dir)) return;
    }
    auto names = std::make_shared<Names>();
    bool streaming = !V::kSorted;
    alignas(8) char buf[32768];
    for (;;) {
      if (stopped()) return;
      const long n = ::syscall(SYS_getdents64, h.fd(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        const int e = errno;
        if (e == ENOENT) break;  // removed while being read: what was read stands
        stop(sysError("readdirent", p.dir->path(), e));
        return;
      }
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buf + off);
        off += d->d_reclen;
        const char* nm = d->d_name;
        if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
        names->add(nm, std::strlen(nm), d->d_type);
      }
      if (!streaming && names->size() >= kStreamAt) {
        streaming = true;
        NamesPtr first = std::move(names);
        for (std::size_t begin = 0; begin < first->size(); begin += kSlice) {
          handOut(p, h, first, begin, std::min(first->size(), begin + kSlice));
        }
        names = std::make_shared<Names>();
      } else if (streaming && names->size() >= kSlice) {
        NamesPtr part = std::move(names);
        handOut(p, h, part, 0, part->size());
        names = std::make_shared<Names>();
      }
    }
    if (streaming) {
      if (names->size() != 0) visitEntries(p, h, *names, 0, names->size());
      return;
    }
    names->sort();
    // A larger directory is looked at in slices on several threads.
    const std::size_t n = names->size();
    const std::size_t slice = slowStorage() ? kSlowSlice : kSlice;
    if (n > slice) share(h);
    NamesPtr sorted = names;
    for (std::size_t begin = slice; begin < n && !stopped(); begin += slice) {
      group_.run([this, p, view = viewOf(h), sorted, begin, end = std::min(n, begin + slice)] {
        visitSlice(p, view, sorted, begin, end);
      });
    }
    visitEntries(p, h, *names, 0, std::min(n, slice));
  }

  // A slice of a listing on a task of its own: through the directory's kept descriptor, or by
  // opening the directory again.
  void visitSlice(const Place& p, const View& view, const NamesPtr& names, std::size_t begin,
                  std::size_t end) {
    if (stopped()) return;
    Handle h;
    h.kept = view.kept;
    h.borrowed = view.borrowed;
    std::optional<safefs::FdUnits> units;
    if (h.fd() < 0) {
      units.emplace(kTaskUnits);
      auto again = open(p, O_PATH | O_DIRECTORY);
      if (!again && !isGoneOrMoved(again.error().errnum())) {
        // Out of descriptors, an I/O error: the directory cannot be read, which stops the walk
        // as any other failed listing does. Its entries are not gone.
        stop(sysError("open", p.dir->path(), again.error().errnum()));
        return;
      }
      // Gone meanwhile: its entries are visited as gone.
      if (again) h.own = std::move(*again);
    }
    visitEntries(p, h, *names, begin, end);
  }

  static constexpr bool kChooses =
      requires(typename V::Slice & s, const char* n, std::size_t l, unsigned char t) {
    { s.wants(n, l, t) } -> std::same_as<bool>;
  };

  void visitEntries(const Place& p, Handle& h, const Names& names, std::size_t begin, std::size_t end) {
    typename V::Slice slice(v_, *p.dir);
    Names subdirs;
    const int fd = h.fd();
    for (std::size_t i = begin; i < end; ++i) {
      if (stopped()) break;
      const char* name = names.at(i);
      const auto& sp = names.spans[i];
      // An entry whose type the listing gives is read only when the visitor wants it; a
      // directory it does not want is entered all the same, without a statx of its own.
      if constexpr (kChooses) {
        if (sp.type != DT_UNKNOWN && !slice.wants(name, sp.len, sp.type)) {
          if (sp.type == DT_DIR) subdirs.add(name, sp.len);
          continue;
        }
      }
      acquire();
      struct statx st {};
      const int e =
          fd < 0
              ? ENOENT
              : (::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, V::kStatxMask, &st) == 0 ? 0
                                                                                                   : errno);
      bool isDir = false;
      if (e == 0) {
        isDir = S_ISDIR(st.stx_mode);
        slice.entry(fd, name, sp.len, st);
      } else if (e == ENOENT) {
        slice.gone(name, sp.len);
      } else if (auto err = slice.failed(name, sp.len, e)) {
        release();
        stop(std::move(*err));
        break;
      }
      release();
      if (isDir) subdirs.add(name, sp.len);
    }
    walkedEntries().fetch_add(end - begin, std::memory_order_relaxed);
    slice.finish();
    queueSubdirs(p, h, subdirs);
  }

  // The subdirectories go to the queue in small batches of names (a directory of a million
  // subdirectories queues about 200 bytes for each, not a task), each batch opening its
  // directories one after the other from the kept parent.
  void queueSubdirs(const Place& p, Handle& h, Names& subdirs) {
    const std::size_t n = subdirs.size();
    if (n == 0 || stopped()) return;
    share(h);
    auto shared = std::make_shared<const Names>(std::move(subdirs));
    const std::size_t w = width();
    const std::size_t per = std::clamp<std::size_t>((n + w - 1) / w, 1, kSubdirBatch);
    for (std::size_t begin = 0; begin < n; begin += per) {
      group_.run([this, dir = p.dir, kept = h.kept, shared, begin, end = std::min(n, begin + per)] {
        for (std::size_t i = begin; i < end && !stopped(); ++i) {
          openAndList(Place{DirPath::child(dir, shared->view(i)), kept});
        }
      });
    }
  }

  // The entries per task of a sorted listing, and the width its subdirectories are spread
  // over: finer while the pool has grown (waiting on storage).
  bool slowStorage() const { return pool_.liveThreads() > pool_.threads(); }
  std::size_t width() const { return std::max<std::size_t>(maxInFlight_, pool_.liveThreads()); }

  V& v_;
  workers::Semaphore* sem_;
  workers::Pool& pool_;
  int rootFd_ = -1;
  std::atomic<bool> stopped_{false};
  mutable std::mutex errMu_;
  std::optional<Error> error_;
  const std::size_t maxInFlight_;  // slices of listings queued at once
  std::atomic<std::size_t> slicesInFlight_{0};
  workers::TaskGroup group_;  // last: destroyed first, waiting for tasks that use the rest
};

}  // namespace crate_warden::paths::walk
