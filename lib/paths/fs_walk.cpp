// SPDX-License-Identifier: MIT
// The search's walk: the directory walk of dir_walk.hpp, with every object judged.
//
// Listings are sorted before they are judged (a streamed one is judged in listing order), and
// the receivers get results in no particular order either way. Every entry is read with one
// statx relative to its directory; for anything but a link that statx also answers the
// timestamp read, so a non-link object costs one statx; a link costs a second, following one,
// and only where the criteria could make it a hit. Where misses are not handed out (cull, the
// file-age check), an entry whose listed type or base name already makes it a miss is not read
// at all: on a backup tree that leaves out the directories (entered all the same) and the files
// that are no backups; an entry listed without a type is read. An entry's full path is built
// only for what is handed out with its path, for the path pattern and for an error's text, once
// per slice from its directory's kept form; a receiver of places gets the directory and the
// name. A vanished object is a miss; a directory that vanished before it could be listed is
// judged a second time, as it is now. Each entry's judgement holds one unit of the caller's
// semaphore, so at most that many run at once. A task hands its results to the receivers in
// batches, one lock per batch.
//
// An error that stops the walk (a directory that cannot be listed for a reason other than its
// absence) is sent after everything else: what was judged is delivered first.
#include "lib/paths/fs_walk.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/path_helpers/path_helpers.hpp"
#include "lib/paths/dir_walk.hpp"
#include "lib/paths/fs_judge.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/sysinfo/unique_fd.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::paths::detail {
namespace {

using CritPtr = std::shared_ptr<const FsSearchCriteria>;
using sysinfo::UniqueFd;

// Results on their way to the receivers. Their paths are gathered in one buffer per side and
// moved into one pooled block per delivery, so a path costs no allocation of its own. A side
// whose receiver takes places gathers names and their directories instead.
struct Batch {
  struct Side {
    std::vector<FsSearchResult> results;
    std::string paths;                                 // each path (or name), then a NUL
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset and length in paths
    std::vector<const walk::DirPath*> dirs;                // with names: the directory of each
    void add(FsSearchResult&& r, std::string_view path) {
      spans.emplace_back(static_cast<uint32_t>(paths.size()), static_cast<uint32_t>(path.size()));
      paths.append(path);
      paths.push_back('\0');
      results.push_back(std::move(r));
    }
    void add(FsSearchResult&& r, const FoundAt& at) {
      dirs.push_back(at.dir);
      add(std::move(r), at.name);
    }
    std::string_view text(std::size_t i) const { return {paths.data() + spans[i].first, spans[i].second}; }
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
      dirs.clear();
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

class Search {
 public:
  static constexpr bool kSorted = true;
  static constexpr unsigned kStatxMask = detail::kStatxMask;

  Search(FsSearchCriteriaAsync& sink, CritPtr crit)
      : sink_(sink),
        crit_(std::move(crit)),
        hitsAt_(bool(sink.OnHitAt)),
        missesAt_(bool(sink.OnMissAt)),
        choosy_(crit_->NoMismatch) {
    // The object types (by listed type) that the criteria can make a hit.
    typeCanHit_.fill(true);
    auto target = [&](pathMode m) { return bitmask::MaskBit(m).IsOneOf(crit_->TargetType); };
    typeCanHit_[DT_REG] = !crit_->NoFiles;
    typeCanHit_[DT_DIR] = target(modeDir);
    typeCanHit_[DT_LNK] = target(modeSymlink);
    typeCanHit_[DT_FIFO] = target(modePipe);
    typeCanHit_[DT_SOCK] = target(modeSocket);
    typeCanHit_[DT_CHR] = target(modeDev | modeCharDev);
    typeCanHit_[DT_BLK] = target(modeDev);
  }

  void run(workers::Pool& pool);

  // One task's judgement of some entries of one directory.
  class Slice {
   public:
    Slice(Search& s, const walk::DirPath& dir) : s_(s), dir_(dir) {}
    Slice(const Slice&) = delete;
    Slice& operator=(const Slice&) = delete;
    // Whether an entry of the listed type (a DT_ value) needs reading and judging: not when
    // its type or its base name makes it a miss and misses are not handed out.
    bool wants(const char* name, std::size_t len, unsigned char type) {
      if (!s_.choosy_) return true;
      if (!s_.typeCanHit_[type & 15]) return false;
      if (!s_.crit_->BasePtrn) return true;
      if (!baseNameMatches(*s_.crit_, {name, len})) return false;
      matched_ = name;
      return true;
    }
    void entry(int fd, const char* name, std::size_t len, const struct statx& st) {
      judge(name, len, &st, {fd, name, true});
    }
    void gone(const char* name, std::size_t len) { judge(name, len, nullptr, {}); }
    std::optional<Error> failed(const char* name, std::size_t len, int e) {
      baseMatched(name);
      (*batch_).errors.push_back(sysError("lstat", pathOf(name, len), e));
      return std::nullopt;
    }
    void finish() { s_.deliver(*batch_); }

   private:
    struct Pending {
      Slice* slice;
      const char* name;
      std::size_t len;
    };
    static std::string_view build(void* p) {
      auto* e = static_cast<Pending*>(p);
      return e->slice->pathOf(e->name, e->len);
    }
    // The entry's full path: the directory's, built once per slice, then the name.
    std::string_view pathOf(const char* name, std::size_t len) {
      if (dirLen_ == std::string::npos) dirLen_ = dir_.prefixInto(path_);
      path_.resize(dirLen_);
      path_.append(name, len);
      return path_;
    }
    void judge(const char* name, std::size_t len, const struct statx* st, const TimesSource& ts);
    // Whether wants() matched this entry's base name already: the walk visits an entry right
    // after asking about it.
    bool baseMatched(const char* name) {
      if (matched_ != name) return false;
      matched_ = nullptr;
      return true;
    }

    Search& s_;
    const walk::DirPath& dir_;
    SpareBatch batch_;
    std::string path_;
    std::size_t dirLen_ = std::string::npos;
    const char* matched_ = nullptr;
  };

  bool lists(int fd, const walk::DirPath&) { return !sink_.ListsDir || sink_.ListsDir(fd); }

  // A directory that vanished (or was replaced) before it could be listed is judged a second
  // time, as it is now.
  void vanished(walk::DirWalk<Search>& w, const walk::Place& p);

 private:
  // Whether the results of one kind go to a receiver of places.
  bool placed(bool hit) const { return hit ? hitsAt_ : missesAt_; }
  void add(Result<FsSearchResult> r, const FoundAt& at, Batch& out);
  void deliver(Batch& b);

  FsSearchCriteriaAsync& sink_;
  CritPtr crit_;
  const bool hitsAt_, missesAt_;
  // Misses are not handed out: an entry that cannot be a hit need not be read.
  const bool choosy_;
  std::array<bool, 16> typeCanHit_{};
  std::mutex sinkMu_;
};

void Search::Slice::judge(const char* name, std::size_t len, const struct statx* st, const TimesSource& ts) {
  thread_local FsSearchResult scratch;
  Batch& out = *batch_;
  Pending pending{this, name, len};
  const ObjectPath path({name, len}, &Slice::build, &pending, baseMatched(name));
  if (auto e = judgeInto(*s_.crit_, path, st, ts, scratch)) {
    out.errors.push_back(std::move(*e));
    return;
  }
  const bool hit = scratch.isHit();
  if (hit ? s_.crit_->NoMatch : s_.crit_->NoMismatch) return;
  auto& dest = hit ? out.hits : out.misses;
  if (dest.results.capacity() == 0) dest.results.reserve(kBatchResults);
  if (s_.placed(hit)) {
    dest.add(FsSearchResult(scratch), FoundAt{&dir_, {name, len}});
  } else {
    dest.add(FsSearchResult(scratch), pathOf(name, len));
  }
  if (out.hits.results.size() + out.misses.results.size() >= kBatchResults) s_.deliver(out);
}

void Search::add(Result<FsSearchResult> r, const FoundAt& at, Batch& out) {
  if (!r) {
    out.errors.push_back(std::move(r.error()));
  } else if (r->isHit() ? !crit_->NoMatch : !crit_->NoMismatch) {
    auto& dest = r->isHit() ? out.hits : out.misses;
    PooledPath path = std::move(r->Path);
    if (placed(r->isHit())) {
      dest.add(std::move(*r), at);
    } else {
      dest.add(std::move(*r), path.view());
    }
  }
}

void Search::deliver(Batch& b) {
  if (b.empty()) return;
  // The blocks are made before the lock is taken: the receivers' lock guards only the calls.
  if (!hitsAt_) b.hits.pool();
  if (!missesAt_) b.misses.pool();
  std::lock_guard lock(sinkMu_);
  for (auto& e : b.errors) sink_.OnError(e);
  for (std::size_t i = 0; i < b.hits.results.size(); ++i) {
    if (hitsAt_) {
      sink_.OnHitAt(FoundAt{b.hits.dirs[i], b.hits.text(i)}, std::move(b.hits.results[i]));
    } else {
      sink_.OnHit(std::move(b.hits.results[i]));
    }
  }
  for (std::size_t i = 0; i < b.misses.results.size(); ++i) {
    if (missesAt_) {
      sink_.OnMissAt(FoundAt{b.misses.dirs[i], b.misses.text(i)}, std::move(b.misses.results[i]));
    } else {
      sink_.OnMiss(std::move(b.misses.results[i]));
    }
  }
  b.hits.clear();
  b.misses.clear();
  b.errors.clear();
}

void Search::vanished(walk::DirWalk<Search>& w, const walk::Place& p) {
  Batch out;
  w.acquire();
  UniqueFd opened;
  auto parent = w.parentOf(p, opened);
  const char* name = p.dir->name().c_str();
  int e = parent ? 0 : parent.error().errnum();
  struct statx st {};
  if (e == 0) e = statxAt(*parent, name, false, st);
  const FoundAt at{p.dir->parent(), p.dir->name()};
  if (e == 0) {
    add(judge(crit_, p.dir->path(), &st, {*parent, name, true}), at, out);
  } else if (isGoneOrMoved(e)) {  // moved: its parent moved away (DirWalk::parentOf)
    add(judge(crit_, p.dir->path(), nullptr, {}), at, out);
  } else {
    out.errors.push_back(sysError("lstat", p.dir->path(), e));
  }
  w.release();
  deliver(out);
}

void Search::run(workers::Pool& pool) {
  const std::string& root = crit_->Root;
  struct statx st {};
  int e = statxAt(AT_FDCWD, root.c_str(), false, st);
  if (e != 0 && e != ENOENT) {
    std::lock_guard lock(sinkMu_);
    sink_.OnError(sysError("lstat", root, e));
    return;
  }
  walk::DirWalk<Search> w(*this, pool, sink_.Semaphore);
  Batch batch;
  const FoundAt top{nullptr, root};
  w.acquire();
  add(judge(crit_, root, e == 0 ? &st : nullptr, {AT_FDCWD, root.c_str(), true}), top, batch);
  w.release();
  deliver(batch);
  if (e == 0 && S_ISDIR(st.stx_mode)) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      e = errno;
      if (isGone(e)) {
        // Vanished or replaced between the two reads: judged again as it is now.
        struct statx again {};
        int e2 = statxAt(AT_FDCWD, root.c_str(), false, again);
        w.acquire();
        add(judge(crit_, root, e2 == 0 ? &again : nullptr, {AT_FDCWD, root.c_str(), true}), top, batch);
        w.release();
        deliver(batch);
      } else {
        w.stop(sysError("open", root, e));
      }
    } else {
      w.run(fd.get(), root);
    }
  }
  if (auto err = w.error()) {
    std::lock_guard sinkLock(sinkMu_);
    sink_.OnError(*err);
  }
}

}  // namespace

void walk(FsSearchCriteriaAsync& sink, std::shared_ptr<const FsSearchCriteria> crit, workers::Pool& pool) {
  Search(sink, std::move(crit)).run(pool);
}

}  // namespace crate_warden::paths::detail
