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
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fsutils/fs_attrs.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/text/saturating.hpp"
#include "ops/batched_action.hpp"
#include "ops/cull/dir_flags.hpp"

namespace crate_warden::ops::cull {
namespace {

// A batch is cut at about this many hits (more when a directory's run of hits goes on, up to
// four times as many): enough to keep a task's per-task cost small, few enough that a large
// run still spreads over the pool.
constexpr std::size_t kBatchMax = 512;

// True when the modification time of st still lies more than age before now.
bool stillOld(const struct statx& st, const text::Time& now, text::Duration age) {
  return text::elapsedSince(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec, now) > age;
}

// The flags that stop the removal of a file, as inode flags and as statx attributes.
constexpr uint32_t kFileStopFlags = fsutils::kImmutable.bit | fsutils::kAppendOnly.bit | fsutils::kVerity.bit;
constexpr uint64_t kFileStopAttrs = fsutils::statxAttrsOf(kFileStopFlags);

using cull::DirHold;
using cull::DirLifts;
using cull::LateErrors;
using cull::mayHaveFlags;

// The removal of the hits, as a batched action (ops/batched_action.hpp): a batch keeps one
// parent cache and its hold on the directory it removes from.
class Remover {
 public:
  // root: null when the root could not be opened (only rootFailed is called then).
  Remover(std::span<const paths::FsSearchResult> hits, const safefs::Root* root, logging::Logger& log,
          const text::Time& now, text::Duration age, std::atomic<uint64_t>& removed)
      : hits_(hits), root_(root), log_(log), now_(now), age_(age), removed_(removed) {}

  struct Batch {
    explicit Batch(const Remover& r) : held(r.lifts_, r.late_, r.log_), cache(*r.root_) {}
    DirHold held;
    safefs::ParentCache cache;
  };

  // Removes hit number index: the error that it logged, or nothing when the file is gone or
  // kept. A file that vanished or was replaced since the search is tried again.
  HitStep act(Batch& b, std::size_t index) const {
    const paths::FsSearchResult& hit = hits_[index];
    const std::string_view path = hit.Path;
    leaveOtherDir(b, index);
    auto obj = b.cache.pin(path, paths::identityOf(hit));
    if (!obj) {
      if (!safefs::isGoneOrChanged(obj.error())) return {pinFailed(path, obj.error())};
      return noteForRetry(path);
    }
    if (!stillOld(obj->stat(), now_, age_)) return {noLongerOld(path)};
    bool changed = false;
    auto e = removePinned(b, *obj, hit, index, changed);
    if (changed) return noteForRetry(path);
    return {std::move(e)};
  }

  // The second try of a hit that changed during the run: pinned afresh by its path, judged as
  // what it is now (a regular file, still old: a customer's new upload under the old name is
  // not culled) and removed. What vanished meanwhile, is no longer a hit or changes again is
  // skipped; what is still the same file and still could not be removed is left.
  std::optional<Error> retry(Batch& b, std::size_t index) const {
    const paths::FsSearchResult& hit = hits_[index];
    const std::string_view path = hit.Path;
    leaveOtherDir(b, index);
    safefs::ParentCache& cache = b.cache;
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
    auto e = removePinned(b, *obj, hit, index, changed);
    if (changed) {
      // A customer who replaced or removed it again made it another file, judged by the next
      // run. The same file still in place is one that this run should have removed.
      if (dir->stillThere(parts->second, obj->identity())) return leave(path);
      skipped_.fetch_add(1, std::memory_order_relaxed);
      log_.Debug("ops.Cull: File '{}' changed again when tried once more. Ignoring.", text::shortPath(path));
    }
    return e;
  }

  // A directory's flags go back as soon as the batch is past its hits.
  void finish(Batch& b, std::size_t last) const { b.held.leave(last); }

  std::size_t left() const { return left_.load(); }
  LateErrors& late() const { return late_; }

  uint64_t removedBytes() const { return removedBytes_.load(); }
  std::size_t skipped() const { return skipped_.load(); }

  // Gives every hit the error of a root that could not be opened for the removals.
  std::optional<Error> rootFailed(const paths::FsSearchResult& hit, const Error& e) const {
    if (safefs::isGoneOrChanged(e)) return vanished(hit.Path);
    return failed("ops.Cull: Received error getting filesystem attributes for file '{}': {}", hit.Path, e);
  }

 private:
  void leaveOtherDir(Batch& b, std::size_t index) const {
    if (b.held.holdsAny() && !b.held.holds(path_helpers::dirName(hits_[index].Path))) b.held.leave(index - 1);
  }

  // Removes the pinned obj (hit number index); *changed when it turned out to be gone or
  // replaced meanwhile (then nothing is returned).
  std::optional<Error> removePinned(Batch& b, safefs::Object& obj, const paths::FsSearchResult& hit,
                                    std::size_t index, bool& changed) const {
    const std::string_view path = hit.Path;
    if (auto e = b.held.join(b.cache.lastDir(), path_helpers::dirName(path), index)) return e;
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

  std::optional<Error> pinFailed(std::string_view path, const Error& e) const {
    return failed("ops.Cull: Received error getting filesystem attributes for file '{}': {}", path, e);
  }

  HitStep noteForRetry(std::string_view path) const {
    log_.Debug("ops.Cull: File '{}' changed before culling. Trying it again at the end.",
               text::shortPath(path));
    return {.error = std::nullopt, .again = true};
  }

  std::optional<Error> vanished(std::string_view path) const {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    log_.Debug("ops.Cull: File '{}' disappeared before culling. Ignoring.", text::shortPath(path));
    return std::nullopt;
  }

  std::optional<Error> leave(std::string_view path) const {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    left_.fetch_add(1, std::memory_order_relaxed);
    log_.Debug("ops.Cull: File '{}' could not be pinned when tried once more. Leaving it.",
               text::shortPath(path));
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

  std::span<const paths::FsSearchResult> hits_;
  const safefs::Root* root_;
  logging::Logger& log_;
  text::Time now_;
  text::Duration age_;
  std::atomic<uint64_t>& removed_;
  mutable LateErrors late_;
  mutable DirLifts lifts_;
  mutable std::atomic<uint64_t> removedBytes_{0};
  mutable std::atomic<std::size_t> skipped_{0};
  mutable std::atomic<std::size_t> left_{0};
};

// The errors of the hits in hit order, each late error (a directory's flags that could not be
// put back) after the error of the hit it came after.
std::vector<Error> inHitOrder(std::vector<HitError> errors, std::vector<std::pair<std::size_t, Error>> late) {
  std::vector<Error> out;
  out.reserve(errors.size() + late.size());
  auto next = late.begin();
  for (auto& [i, e] : errors) {
    for (; next != late.end() && next->first < i; ++next) out.push_back(std::move(next->second));
    out.push_back(std::move(e));
  }
  for (; next != late.end(); ++next) out.push_back(std::move(next->second));
  return out;
}

}  // namespace

std::vector<Error> removeHits(std::span<const paths::FsSearchResult> hits, const std::string& root,
                              const text::Time& now, text::Duration age, workers::Semaphore& sem,
                              logging::Logger& log, std::atomic<uint64_t>* removed, uint64_t* removedBytes,
                              std::size_t* skipped, std::size_t* left) {
  std::atomic<uint64_t> uncounted{0};
  std::atomic<uint64_t>& removedCount = removed != nullptr ? *removed : uncounted;
  // The root of the removals is the search's canonical root; a root that is itself the one hit
  // (a single file) is reached from its directory.
  std::string canon = root;
  (void)path_helpers::RealPath(canon);
  const bool singleFile = hits.size() == 1 && std::string_view(hits[0].Path) == canon;
  const std::string base(singleFile ? path_helpers::dirName(canon) : std::string_view(canon));
  auto opened = safefs::Root::open(base);
  if (!opened) {
    const Remover remover(hits, nullptr, log, now, age, removedCount);
    std::vector<Error> out;
    for (const auto& hit : hits)
      if (auto e = remover.rootFailed(hit, opened.error())) out.push_back(std::move(*e));
    if (skipped != nullptr) *skipped = remover.skipped();
    if (removedBytes != nullptr) *removedBytes = 0;
    if (left != nullptr) *left = 0;
    return out;
  }
  const Remover remover(hits, &*opened, log, now, age, removedCount);
  std::vector<HitRange> ranges;
  cutRanges(ranges, 0, hits.size(), workers::Pool::shared().threads(), kBatchMax, [&](std::size_t i) {
    return path_helpers::dirName(hits[i - 1].Path) == path_helpers::dirName(hits[i].Path);
  });
  std::vector<HitError> errors = actInBatches(remover, ranges, safefs::FdUnits::kPinnedAction, sem);
  if (removedBytes != nullptr) *removedBytes = remover.removedBytes();
  if (skipped != nullptr) *skipped = remover.skipped();
  if (left != nullptr) *left = remover.left();
  return inHitOrder(std::move(errors), remover.late().take());
}

}  // namespace crate_warden::ops::cull
