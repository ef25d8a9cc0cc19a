// SPDX-License-Identifier: MIT
// The walk.
//
// The tree is read with descriptors, never by path: a directory is opened beneath the root's
// descriptor with openat2 (no symbolic link in any component), listed with getdents64, its
// names sorted bytewise, and every entry read with one statx relative to the directory
// (without following a link). For anything but a link that statx also answers the timestamp
// read, so a non-link object costs one statx; a link costs a second, following one. Links are
// judged but never entered.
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
#include "lib/paths/fs_search.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/paths/path_helpers.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/safefs/unique_fd.hpp"
#include "lib/text/utf8.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::paths {
namespace {

using CritPtr = std::shared_ptr<const FsSearchCriteria>;
using safefs::UniqueFd;

constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_INO |
                                STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME;
constexpr uint32_t kKnownAttributes = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

FileTime fileTime(const struct statx_timestamp& ts) { return FileTime{ts.tv_sec, ts.tv_nsec}; }

FileTimes timesOf(const struct statx& st) {
  FileTimes t;
  t.atime = fileTime(st.stx_atime);
  t.mtime = fileTime(st.stx_mtime);
  t.ctime = fileTime(st.stx_ctime);
  t.btime = fileTime(st.stx_btime);
  t.hasChangeTime = (st.stx_mask & STATX_CTIME) != 0;
  t.hasBirthTime = (st.stx_mask & STATX_BTIME) != 0;
  return t;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// statx of name in dirfd (or of a path with AT_FDCWD); the errno on failure.
int statxAt(int dirfd, const char* name, bool follow, struct statx& st) {
  int flags = AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  return ::statx(dirfd, name, flags, kStatxMask, &st) == 0 ? 0 : errno;
}

// How the timestamp read can be answered for an object whose metadata is known.
struct TimesSource {
  int dirfd;  // with name, or AT_FDCWD with the path
  const char* name;
  bool coincides;  // the metadata read was of the same name and the object is no link
};

// The last element of a path.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

// RE2 reads UTF-8, and "." never matches a byte outside a valid sequence: a name written in
// Latin-1 ("caf\xe9.bak") would slip past "^.*\.(7z|bak)$". Such text is matched as if each
// invalid byte were U+FFFD, as a user of regular expressions expects; the path handed out
// keeps its bytes. A pattern compiled for Latin-1 sees the bytes as they are.
bool partialMatch(std::string_view text, const RE2& re) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size() || re.options().encoding() != RE2::Options::EncodingUTF8) {
    return RE2::PartialMatch(text, re);
  }
  thread_local std::string fixed;
  fixed.assign(text.substr(0, i));
  bool valid = true;
  for (std::string_view rest = text.substr(i); !rest.empty();) {
    auto d = text::utf8::decodeRune(rest);
    if (d.rune == text::utf8::kRuneError && d.size == 1) {
      fixed.append("\xEF\xBF\xBD");
      valid = false;
    } else {
      fixed.append(rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
  }
  return RE2::PartialMatch(valid ? text : std::string_view(fixed), re);
}

// Judges the object at path into r, all but Path and Criteria (the walk fills those only for
// what it hands out). Returns the error that stopped the judgement.
std::optional<Error> judgeInto(const FsSearchCriteria& k, std::string_view path, const struct statx* st,
                               const TimesSource& ts, FsSearchResult& r) {
  r.HasInfo = r.HasTimes = false;
  r.Size = r.Dev = r.Ino = 0;
  r.ModTime = {};
  r.Mode = r.Uid = r.Gid = r.Attributes = r.AttributesMask = 0;
  r.Times = {};
  if (st == nullptr) {
    r.MissReason = MissNoMetadata;
    return std::nullopt;
  }
  r.MissReason = {};
  r.HasInfo = true;
  r.Size = st->stx_size;
  r.Dev = (static_cast<uint64_t>(st->stx_dev_major) << 32) | st->stx_dev_minor;
  r.Ino = st->stx_ino;
  r.ModTime = fileTime(st->stx_mtime);
  r.Mode = text::modeFromStat(st->stx_mode);
  r.Uid = st->stx_uid;
  r.Gid = st->stx_gid;
  r.AttributesMask = static_cast<uint8_t>(st->stx_attributes_mask & kKnownAttributes);
  r.Attributes = static_cast<uint8_t>(st->stx_attributes & r.AttributesMask);

  // The timestamps are read before any pattern is tried: a walk costs the same whatever
  // the patterns reject.
  //
  // A link's timestamps are its target's, somewhere on the host that the customer chose: a
  // loop, a path through a file, a stale network mount. A link that the criteria cannot make a
  // hit is never followed (it ends as the type miss, whatever its target's age); where one is
  // followed, a target that cannot be read leaves it without timestamps, never an error.
  const bool link = S_ISLNK(st->stx_mode);
  const bool linkNeverHit = link && !bitmask::MaskBit(modeSymlink).IsOneOf(k.TargetType);
  if (ts.coincides && !link) {
    r.Times = timesOf(*st);
    r.HasTimes = true;
  } else if (!linkNeverHit) {
    struct statx followed {};
    int e = statxAt(ts.dirfd, ts.name, true, followed);
    if (e == 0) {
      r.Times = timesOf(followed);
      r.HasTimes = true;
    } else if (!link && !isGone(e)) {
      return sysError("stat", path, e);
    }
  }

  if (k.PathPtrn && !partialMatch(path, *k.PathPtrn)) {
    r.MissReason = MissPathPtrn;
  } else if (k.BasePtrn && !partialMatch(baseName(path), *k.BasePtrn)) {
    r.MissReason = MissBasePtrn;
  } else if (linkNeverHit) {
    r.MissReason = MissTargetType;
  } else if (k.Age && !filterTimes(r.HasTimes ? &r.Times : nullptr, k.Age, k.AgeType, k.OlderThan,
                                   k.Now.value_or(text::Time{}))) {
    r.MissReason = MissAge;
  } else if (uint32_t type = r.Mode & modeAnyExceptRegular; type == 0) {
    if (k.NoFiles) r.MissReason = MissNoFiles;
  } else if (!bitmask::MaskBit(type).IsOneOf(k.TargetType)) {
    r.MissReason = MissTargetType;
  }
  return std::nullopt;
}

Result<FsSearchResult> judge(const CritPtr& c, std::string path, const struct statx* st,
                             const TimesSource& ts) {
  FsSearchResult r;
  if (auto e = judgeInto(*c, path, st, ts, r)) return fail(std::move(*e));
  r.Path = std::move(path);
  r.Criteria = c;
  return r;
}

// The nanoseconds from t to now, saturated to the int64 range.
int64_t elapsedNs(const text::Time& now, const FileTime& t) {
  __int128 d = (static_cast<__int128>(now.sec) - t.sec) * 1'000'000'000 +
               (static_cast<__int128>(now.nsec) - static_cast<__int128>(t.nsec));
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// ---- the walk ----------------------------------------------------------------------------

struct Batch {
  std::vector<FsSearchResult> hits, misses;
  std::vector<Error> errors;
  bool empty() const { return hits.empty() && misses.empty() && errors.empty(); }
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
  } else if (r->isHit()) {
    if (!crit_->NoMatch) out.hits.push_back(std::move(*r));
  } else if (!crit_->NoMismatch) {
    out.misses.push_back(std::move(*r));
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
  if (dest.capacity() == 0) dest.reserve(kBatchResults);
  dest.push_back(scratch);
  dest.back().Path = path;
  // Criteria is set in deliver, under the sink's lock: the workers do not contend for the
  // shared reference count.
}

void Walker::deliver(Batch& b) {
  if (b.empty()) return;
  std::lock_guard lock(sinkMu_);
  for (auto& e : b.errors) sink_.OnError(e);
  for (auto& h : b.hits) {
    if (!h.Criteria) h.Criteria = crit_;
    sink_.OnHit(std::move(h));
  }
  for (auto& m : b.misses) {
    if (!m.Criteria) m.Criteria = crit_;
    sink_.OnMiss(std::move(m));
  }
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
  std::string path = joinPath(dir.path, "");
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
      subdirs.push_back(
          Listing{dir.rel.empty() ? std::string(names.view(s)) : joinPath(dir.rel, names.view(s)), path});
    }
    if (batch.hits.size() + batch.misses.size() >= kBatchResults) deliver(batch);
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

safefs::Identity identityOf(const FsSearchResult& r) {
  safefs::Identity id;
  const uint32_t type = r.Mode & modeAnyExceptRegular;
  if (type == 0) {
    id.type = S_IFREG;
  } else if (type & modeDir) {
    id.type = S_IFDIR;
  } else if (type & modeSymlink) {
    id.type = S_IFLNK;
  } else if (type & modePipe) {
    id.type = S_IFIFO;
  } else if (type & modeSocket) {
    id.type = S_IFSOCK;
  } else if (type & modeCharDev) {
    id.type = S_IFCHR;
  } else if (type & modeDev) {
    id.type = S_IFBLK;
  }
  id.dev = r.Dev;
  id.ino = r.Ino;
  // The timestamps of a link are its target's: its own birth time is not kept.
  if (r.HasTimes && r.Times.hasBirthTime && !(type & modeSymlink))
    id.birth.emplace(r.Times.btime.sec, r.Times.btime.nsec);
  return id;
}

std::string_view FsSearchResult::Name() const { return baseName(Path); }

bool filterTimes(const FileTimes* times, std::optional<text::Duration> age, pathTimeType ageType,
                 bool olderThan, const text::Time& now) {
  if (times == nullptr || !age) return false;
  const int64_t limit = age->count();
  auto selected = [&](pathTimeType kind) { return ageType == TimeAny || Mask(ageType).HasFlag(kind); };
  auto passes = [&](const FileTime& t) {
    const int64_t elapsed = elapsedNs(now, t);
    return olderThan ? elapsed > limit : elapsed < limit;
  };
  if (times->hasBirthTime && selected(TimeCreated) && passes(times->btime)) return true;
  if (selected(TimeModified) && passes(times->mtime)) return true;
  if (times->hasChangeTime && selected(TimeChanged) && passes(times->ctime)) return true;
  if (selected(TimeAccessed) && passes(times->atime)) return true;
  return false;
}

Result<FsSearchResult> Match(const CritPtr& c, std::string path, const DirEntry* de,
                             const struct statx* info) {
  const std::string name = de != nullptr ? std::string(de->name) : std::string();
  const std::string target = path;  // judge takes path; the timestamp read may still need it
  TimesSource ts = de != nullptr ? TimesSource{de->dirFd, name.c_str(), false}
                                 : TimesSource{AT_FDCWD, target.c_str(), false};
  struct statx st {};
  const struct statx* meta = info;
  if (meta == nullptr) {
    int e = de != nullptr ? statxAt(de->dirFd, name.c_str(), false, st)
                          : statxAt(AT_FDCWD, path.c_str(), c->FollowSymlinks, st);
    if (e == 0) {
      meta = &st;
      ts.coincides = true;  // of a non-link, the read with and without following is the same
    } else if (e != ENOENT) {
      return fail(sysError(de != nullptr || !c->FollowSymlinks ? "lstat" : "stat", path, e));
    }
  }
  return judge(c, std::move(path), meta, ts);
}

Result<FsSearchResult> Match(const FsSearchCriteria& c, std::string path, const DirEntry* de,
                             const struct statx* info) {
  return Match(std::make_shared<const FsSearchCriteria>(c), std::move(path), de, info);
}

void SearchFsPathsAsync(FsSearchCriteriaAsync c) {
  if (!c.OnError) {
    std::fprintf(stderr, "%s\n", ErrNilErrChan.text().c_str());
    std::abort();
  }
  if (!c.OnDone) {
    c.OnError(ErrNilWg);
    return;
  }
  if (!c.OnHit && !c.NoMatch) {
    c.OnError(ErrNilMatchChan);
    c.OnDone();
    return;
  }
  if (!c.OnMiss && !c.NoMismatch) {
    c.OnError(ErrNilMismatchChan);
    c.OnDone();
    return;
  }
  auto crit = std::make_shared<FsSearchCriteria>(static_cast<const FsSearchCriteria&>(c));
  if (auto r = RealPath(crit->Root); !r) {
    c.OnError(r.error());
    c.OnDone();
    return;
  }
  if (crit->Age && !crit->Now) crit->Now = text::nowTime();
  {
    Walker w(c, crit, c.Pool != nullptr ? *c.Pool : workers::Pool::shared());
    w.run();
  }
  c.OnDone();
}

namespace {

// Results gathered in fixed chunks while the search runs: no copy on growth, and no doubling
// that holds the old and the new storage at once.
class Chunked {
 public:
  void add(FsSearchResult&& r) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunk);
    }
    chunks_.back().push_back(std::move(r));
    ++size_;
  }
  // Moves everything into one vector of the exact size, freeing each chunk once emptied.
  std::vector<FsSearchResult> take() {
    std::vector<FsSearchResult> all;
    all.reserve(size_);
    for (auto& ch : chunks_) {
      std::move(ch.begin(), ch.end(), std::back_inserter(all));
      std::vector<FsSearchResult>().swap(ch);
    }
    chunks_.clear();
    size_ = 0;
    return all;
  }

 private:
  static constexpr std::size_t kChunk = 4096;
  std::deque<std::vector<FsSearchResult>> chunks_;
  std::size_t size_ = 0;
};

// Sorts by path: views of the paths with their positions are sorted first, so the records
// move once, not at every step of the sort.
void sortByPath(std::vector<FsSearchResult>& v) {
  std::vector<std::pair<std::string_view, std::size_t>> order;
  order.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) order.emplace_back(v[i].Path, i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<FsSearchResult> sorted;
  sorted.reserve(v.size());
  for (const auto& o : order) sorted.push_back(std::move(v[o.second]));
  v = std::move(sorted);
}

}  // namespace

FsSearchOutcome SearchFsPaths(const FsSearchCriteria& c, workers::Semaphore* semaphore, workers::Pool* pool) {
  FsSearchOutcome out;
  Chunked hits, misses;
  FsSearchCriteriaAsync a;
  static_cast<FsSearchCriteria&>(a) = c;
  a.OnDone = [] {};
  a.OnHit = [&](FsSearchResult&& r) { hits.add(std::move(r)); };
  a.OnMiss = [&](FsSearchResult&& r) { misses.add(std::move(r)); };
  a.OnError = [&](const Error& e) { out.errors.push_back(e); };
  a.Semaphore = semaphore;
  a.Pool = pool;
  SearchFsPathsAsync(std::move(a));
  out.hits = hits.take();
  sortByPath(out.hits);
  out.misses = misses.take();
  sortByPath(out.misses);
  return out;
}

}  // namespace crate_warden::paths
