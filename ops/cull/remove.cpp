// SPDX-License-Identifier: MIT
// The removal phase of cull.
//
// The files are removed in trees that customers write to while the run goes on, as root. A hit
// is therefore never removed by its path: the hits, sorted by path, are cut into batches that
// end at a directory boundary where they can; each batch runs as one pool task with a
// safefs::ParentCache, so a directory is resolved once (beneath the root, no symbolic link in
// any component) and pins each of its entries by the identity the search recorded. The pinning
// statx also answers two questions without another call: whether the file is still old (a
// customer may have written it again since the search; it is then kept) and whether any of
// the immutable, append-only and verity flags is set (only then is the file opened, through
// the verified descriptor, to lift them). The entry is then unlinked in the pinned parent.
// An object that vanished or was replaced since the search is skipped like a vanished one.
// A batch takes units of the process's descriptor budget for the descriptors it may hold at
// once, so that a low descriptor limit runs fewer batches at a time instead of failing.
//
// A run leaves inodes and directories with the flags it found: a file whose flags were lifted
// and whose inode keeps a name after the unlink (another hard link, or a removal that failed)
// gets the lifted flags back through its pinned descriptor; the flags of the directories it
// removes from are lifted and put back by dir_flags.hpp (DirHold).
#include "ops/cull/remove.hpp"

#include <atomic>
#include <cerrno>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fsutils/fs_attrs.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/text/saturating.hpp"
#include "ops/cull/dir_flags.hpp"
#include "run/deadline.hpp"

namespace crate_warden::ops::cull {
namespace {

// A batch is cut at about this many hits (more when a directory's run of hits goes on, up to
// four times as many): enough to keep a task's per-task cost small, few enough that a large
// run still spreads over the pool.
constexpr std::size_t kBatchMax = 512;

// Half-open ranges of hit indices, one task each.
std::vector<std::pair<std::size_t, std::size_t>> batches(std::span<const paths::FsSearchResult> hits,
                                                         unsigned threads) {
  const std::size_t n = hits.size();
  const std::size_t size =
      std::clamp<std::size_t>(n / (4 * std::size_t{std::max(1u, threads)}), 1, kBatchMax);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = std::min(n, begin + size);
    const std::size_t limit = std::min(n, begin + 4 * size);
    while (end < limit && path_helpers::dirName(hits[end - 1].Path) == path_helpers::dirName(hits[end].Path)) ++end;
    out.emplace_back(begin, end);
    begin = end;
  }
  return out;
}

// True when the modification time of st still lies more than age before now.
bool stillOld(const struct statx& st, const text::Time& now, text::Duration age) {
  return text::elapsedSince(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec, now) > age;
}

// The flags that stop the removal of a file, as inode flags and as statx attributes.
constexpr uint32_t kFileStopFlags = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_VERITY_FL;
constexpr uint64_t kFileStopAttrs = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_VERITY;

using cull::DirHold;
using cull::DirLifts;
using cull::LateErrors;
using cull::mayHaveFlags;

class Remover {
 public:
  Remover(logging::Logger& log, const text::Time& now, text::Duration age, LateErrors& late,
          std::atomic<uint64_t>& removed)
      : log_(log), now_(now), age_(age), late_(late), removed_(removed) {}

  // Removes hit number index; the error that it logged, or nothing when the file is gone or
  // kept. A file that vanished or was replaced since the search is noted for the retry.
  std::optional<Error> remove(safefs::ParentCache& cache, DirHold& held, const paths::FsSearchResult& hit,
                              std::size_t index) const {
    const std::string_view path = hit.Path;
    auto obj = cache.pin(path, paths::identityOf(hit));
    if (!obj) {
      if (!safefs::isGoneOrChanged(obj.error())) return pinFailed(path, obj.error());
      noteForRetry(path, index);
      return std::nullopt;
    }
    if (!stillOld(obj->stat(), now_, age_)) return noLongerOld(path);
    bool changed = false;
    auto e = act(cache, held, *obj, hit, index, changed);
    if (changed) noteForRetry(path, index);
    return e;
  }

  // The second try of a hit that changed during the run: pinned afresh by its path, judged as
  // what it is now (a regular file, still old: a customer's new upload under the old name is
  // not culled) and removed. What vanished meanwhile, is no longer a hit or changes again is
  // skipped; what is still the same file and still could not be removed is left.
  std::optional<Error> retry(safefs::ParentCache& cache, DirHold& held, const paths::FsSearchResult& hit,
                             std::size_t index) const {
    const std::string_view path = hit.Path;
    auto parts = cache.root().split(path);
    if (!parts) return pinFailed(path, parts.error());
    auto dir = cache.get(parts->first);
    if (!dir) {
      if (safefs::isGoneOrChanged(dir.error())) return vanished(path);
      return pinFailed(path, dir.error());
    }
    auto obj = dir->pin(parts->second);
    if (!obj) {
      // A handle the storage calls stale is an object that is there and cannot be pinned; a
      // link or a non-directory on the way is something else in its place now.
      if (obj.error().errnum() == ESTALE) return leave(path);
      if (safefs::isGoneOrChanged(obj.error())) return vanished(path);
      return pinFailed(path, obj.error());
    }
    if ((obj->stat().stx_mode & S_IFMT) != S_IFREG) return vanished(path);
    if (!stillOld(obj->stat(), now_, age_)) return noLongerOld(path);
    bool changed = false;
    auto e = act(cache, held, *obj, hit, index, changed);
    if (changed) {
      // A customer who replaced or removed it again made it another file, judged by the next
      // run. The same file still in place is one that this run should have removed.
      if (dir->stillThere(parts->second, obj->identity())) return leave(path);
      skipped_.fetch_add(1, std::memory_order_relaxed);
      log_.Debug("ops.Cull: File '{}' changed again when tried once more. Ignoring.", text::shortPath(path));
    }
    return e;
  }

  // The hits noted for the retry, in hit order.
  std::vector<std::size_t> takeRetries() const {
    std::lock_guard lock(retryMu_);
    std::vector<std::size_t> out = std::move(retries_);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t left() const { return left_.load(); }

  uint64_t removedBytes() const { return removedBytes_.load(); }
  std::size_t skipped() const { return skipped_.load(); }

  // Removes the pinned obj (hit number index); *changed when it turned out to be gone or
  // replaced meanwhile (then nothing is returned).
  std::optional<Error> act(safefs::ParentCache& cache, DirHold& held, safefs::Object& obj,
                           const paths::FsSearchResult& hit, std::size_t index, bool& changed) const {
    const std::string_view path = hit.Path;
    if (auto e = held.join(cache.lastDir(), path_helpers::dirName(path), index)) return e;
    Result<void> removed;
    uint32_t lifted = 0;
    if (mayHaveFlags(obj.stat(), kFileStopAttrs)) {
      if (auto e = liftFlags(obj, path, lifted, changed)) return e;
      if (changed) return std::nullopt;
      // The flags took a while to change: the name is checked once more right before it goes.
      removed = obj.remove();
    } else {
      // Straight after the pin: one statx per removed file.
      removed = obj.removeJustPinned();
    }
    if (lifted != 0) restoreFlags(obj, path, lifted, index);
    if (!removed) {
      if (safefs::isGoneOrChanged(removed.error())) {
        changed = true;
        return std::nullopt;
      }
      return failed("ops.Cull: Received error removing file '{}': {}", path, removed.error());
    }
    removed_.fetch_add(1, std::memory_order_relaxed);
    text::addTo(removedBytes_, hit.Size);
    return std::nullopt;
  }

  // Gives every hit the error of a root that could not be opened for the removals.
  std::optional<Error> rootFailed(const paths::FsSearchResult& hit, const Error& e) const {
    if (safefs::isGoneOrChanged(e)) return vanished(hit.Path);
    return failed("ops.Cull: Received error getting filesystem attributes for file '{}': {}", hit.Path, e);
  }

 private:
  std::optional<Error> pinFailed(std::string_view path, const Error& e) const {
    return failed("ops.Cull: Received error getting filesystem attributes for file '{}': {}", path, e);
  }

  void noteForRetry(std::string_view path, std::size_t index) const {
    log_.Debug("ops.Cull: File '{}' changed before culling. Trying it again at the end.", text::shortPath(path));
    std::lock_guard lock(retryMu_);
    retries_.push_back(index);
  }

  std::optional<Error> vanished(std::string_view path) const {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    log_.Debug("ops.Cull: File '{}' disappeared before culling. Ignoring.", text::shortPath(path));
    return std::nullopt;
  }

  std::optional<Error> leave(std::string_view path) const {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    left_.fetch_add(1, std::memory_order_relaxed);
    log_.Debug("ops.Cull: File '{}' could not be pinned when tried once more. Leaving it.", text::shortPath(path));
    return std::nullopt;
  }

  std::optional<Error> noLongerOld(std::string_view path) const {
    log_.Debug("ops.Cull: File '{}' was modified since the search and is no longer old. Ignoring.",
               text::shortPath(path));
    skipped_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }

  std::optional<Error> failed(logging::FormatAt<std::string_view&, const std::string&> format,
                              std::string_view path, const Error& e) const {
    const std::string shown = text::shortPath(path);
    std::string_view p = shown;
    log_.Err(format, p, e.text());
    return e;
  }

  // Clears immutable, append-only and verity through the pinned object's descriptor; *lifted
  // receives the bits it cleared. A filesystem without inode flags lets the removal go on.
  std::optional<Error> liftFlags(safefs::Object& obj, std::string_view path, uint32_t& lifted,
                                 bool& changed) const {
    std::optional<Error> readErr, writeErr;
    auto done = obj.withFlagsFd([&](int fd) -> Result<void> {
      auto word = fsutils::getAttrsOf(fd, path);
      if (!word) {
        if (isNotSupported(word.error())) return {};
        readErr = word.error();
        return fail(word.error());
      }
      if ((*word & kFileStopFlags) == 0) return {};
      auto applied = fsutils::applyFdOf(fd, fsutils::fromWord(*word & ~kFileStopFlags), path);
      if (!applied) {
        writeErr = applied.error();
        return applied;
      }
      lifted = *word & kFileStopFlags;
      return {};
    });
    if (done) return std::nullopt;
    if (writeErr)
      return failed("ops.Cull: Received error setting filesystem attributes for file '{}': {}", path,
                    *writeErr);
    if (!readErr && safefs::isGoneOrChanged(done.error())) {
      changed = true;
      return std::nullopt;
    }
    return failed("ops.Cull: Received error getting filesystem attributes for file '{}': {}", path,
                  done.error());
  }

  // After the unlink (or a failed one): an inode that still has a name, another hard link or
  // this one, gets the lifted flags back through the pinned descriptor. An inode without names
  // is gone with the last descriptor; its flags no longer matter.
  void restoreFlags(safefs::Object& obj, std::string_view path, uint32_t lifted, std::size_t index) const {
    auto links = obj.links();
    if (links && *links == 0) return;
    uint32_t now = 0;
    Result<void> done = links ? obj.withFlagsFd([&](int fd) -> Result<void> {
      auto w = fsutils::getAttrsOf(fd, path);
      if (!w) return fail(w.error());
      now = *w | lifted;
      return fsutils::applyFdOf(fd, fsutils::fromWord(now), path);
    })
                              : fail(links.error());
    if (!done) {
      late_.add(index, *failed("ops.Cull: Received error setting filesystem attributes for file '{}': {}",
                               path, done.error()));
      return;
    }
    log_.Debug("ops.Cull: Restored filesystem attributes '{}' of file '{}', which keeps {} link(s).",
               fsutils::StringOfWord(now), path, *links);
  }

  logging::Logger& log_;
  text::Time now_;
  text::Duration age_;
  LateErrors& late_;
  std::atomic<uint64_t>& removed_;
  mutable std::atomic<uint64_t> removedBytes_{0};
  mutable std::atomic<std::size_t> skipped_{0};
  mutable std::atomic<std::size_t> left_{0};
  mutable std::mutex retryMu_;
  mutable std::vector<std::size_t> retries_;
};

}  // namespace

std::vector<Error> removeHits(std::span<const paths::FsSearchResult> hits, const std::string& root,
                              const text::Time& now, text::Duration age, workers::Semaphore& sem,
                              logging::Logger& log, std::atomic<uint64_t>* removed, uint64_t* removedBytes,
                              std::size_t* skipped, std::size_t* left) {
  LateErrors late;
  DirLifts lifts;
  std::atomic<uint64_t> uncounted{0};
  const Remover remover(log, now, age, late, removed != nullptr ? *removed : uncounted);
  // The errors of each batch with their hit's index, in hit order: a million hits cost no
  // slot each.
  std::vector<std::vector<std::pair<std::size_t, Error>>> errors;
  // The root of the removals is the search's canonical root; a root that is itself the one hit
  // (a single file) is reached from its directory.
  std::string canon = root;
  (void)path_helpers::RealPath(canon);
  const bool singleFile = hits.size() == 1 && std::string_view(hits[0].Path) == canon;
  const std::string base(singleFile ? path_helpers::dirName(canon) : std::string_view(canon));
  auto opened = safefs::Root::open(base);
  if (!opened) {
    errors.emplace_back();
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (auto e = remover.rootFailed(hits[i], opened.error())) errors[0].emplace_back(i, std::move(*e));
    }
  } else {
    const safefs::Root& safeRoot = *opened;
    workers::TaskGroup group;
    const auto cuts = batches(hits, workers::Pool::shared().threads());
    errors.resize(cuts.size());
    group.forEach(cuts.size(), 1, [&](std::size_t b) {
      // The resolved parent, a piece of a long path, the pinned object and its readable form
      // (or the parent's readable form, for its flags).
      safefs::FdUnits units(4);
      // Counted before the deadline is looked at, so that its end waits for the directory
      // flags this batch lifts to be put back.
      run::InFlight action;
      DirHold held(lifts, late, log);
      safefs::ParentCache cache(safeRoot);
      for (std::size_t i = cuts[b].first; i < cuts[b].second; ++i) {
        if (action.refused()) break;  // no removal starts after the deadline
        // A directory's flags go back as soon as the batch is past its hits.
        if (held.holdsAny() && !held.holds(path_helpers::dirName(hits[i].Path))) held.leave(i - 1);
        workers::SemaphoreGuard unit(sem);
        if (auto e = remover.remove(cache, held, hits[i], i)) errors[b].emplace_back(i, std::move(*e));
      }
      held.leave(cuts[b].second - 1);
    });
    group.wait();
    // The hits that changed under the first try get a second one, pinned afresh: on storage
    // that renumbers its inodes, or while a customer re-uploads, the first pin can miss a file
    // that is still there and still old. These are few; one task takes them in path order.
    const std::vector<std::size_t> again = remover.takeRetries();
    if (!again.empty()) {
      errors.emplace_back();
      safefs::FdUnits units(4);
      run::InFlight action;
      DirHold held(lifts, late, log);
      safefs::ParentCache cache(safeRoot);
      for (std::size_t i : again) {
        if (action.refused()) break;
        if (held.holdsAny() && !held.holds(path_helpers::dirName(hits[i].Path))) held.leave(i - 1);
        workers::SemaphoreGuard unit(sem);
        if (auto e = remover.retry(cache, held, hits[i], i)) errors.back().emplace_back(i, std::move(*e));
      }
      held.leave(again.back());
    }
  }
  if (removedBytes != nullptr) *removedBytes = remover.removedBytes();
  if (skipped != nullptr) *skipped = remover.skipped();
  if (left != nullptr) *left = remover.left();
  std::vector<Error> out;
  // A late error (a directory's flags that could not be put back) follows the error of the hit
  // it came after.
  auto after = late.take();
  auto next = after.begin();
  // The retry's errors come last from its own batch: back into hit order with the others.
  std::vector<std::pair<std::size_t, Error>> all;
  for (auto& batch : errors)
    for (auto& ie : batch) all.push_back(std::move(ie));
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [i, e] : all) {
    for (; next != after.end() && next->first < i; ++next) out.push_back(std::move(next->second));
    out.push_back(std::move(e));
  }
  for (; next != after.end(); ++next) out.push_back(std::move(next->second));
  return out;
}

}  // namespace crate_warden::ops::cull
