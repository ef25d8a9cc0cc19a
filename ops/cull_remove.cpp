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
#include "ops/cull_remove.hpp"

#include <atomic>

#include <algorithm>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fsutils/fs_attrs.hpp"
#include "lib/paths/path_helpers.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/safefs/safefs.hpp"

namespace crate_warden::ops {
namespace {

// A batch is cut at about this many hits (more when a directory's run of hits goes on, up to
// four times as many): enough to keep a task's per-task cost small, few enough that a large
// run still spreads over the pool.
constexpr std::size_t kBatchMax = 512;

std::string_view parentOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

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
    while (end < limit && parentOf(hits[end - 1].Path) == parentOf(hits[end].Path)) ++end;
    out.emplace_back(begin, end);
    begin = end;
  }
  return out;
}

// True when the modification time of st still lies more than age before now.
bool stillOld(const struct statx& st, const text::Time& now, text::Duration age) {
  const __int128 elapsed = static_cast<__int128>(now.sec - st.stx_mtime.tv_sec) * 1'000'000'000 +
                           (now.nsec - static_cast<int64_t>(st.stx_mtime.tv_nsec));
  return elapsed > age.count();
}

// Vanished, or replaced since the search: either way the object the search saw is not there.
bool goneOrChanged(const Error& e) { return isGone(e) || safefs::isChanged(e); }

class Remover {
 public:
  Remover(logging::Logger& log, const text::Time& now, text::Duration age)
      : log_(log), now_(now), age_(age) {}

  // Removes one hit; the error that it logged, or nothing when the file is gone or kept.
  std::optional<Error> remove(const safefs::Root& root, safefs::ParentCache& cache,
                              const paths::FsSearchResult& hit) const {
    const std::string_view path = hit.Path;
    auto parts = root.split(path);
    if (!parts) return pinFailed(path, parts.error());
    auto dir = cache.get(parts->first);
    if (!dir) return pinFailed(path, dir.error());
    auto obj = dir->pin(parts->second, paths::identityOf(hit));
    if (!obj) return pinFailed(path, obj.error());
    if (!stillOld(obj->stat(), now_, age_)) {
      log_.Debug("ops.Cull: File '{}' was modified since the search and is no longer old. Ignoring.",
                 text::shortPath(path));
      return std::nullopt;
    }
    Result<void> removed;
    if (mayHaveFlags(obj->stat())) {
      if (auto e = liftFlags(*obj, path)) return e;
      // The flags took a while to change: the name is checked once more right before it goes.
      removed = obj->remove();
    } else {
      // Straight after the pin: one statx per removed file.
      removed = obj->removeJustPinned();
    }
    if (!removed) {
      if (goneOrChanged(removed.error())) return gone(path);
      return failed("ops.Cull: Received error removing file '{}': {}", path, removed.error());
    }
    removed_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }

  std::size_t removed() const { return removed_.load(); }

  // Gives every hit the error of a root that could not be opened for the removals.
  std::optional<Error> rootFailed(const paths::FsSearchResult& hit, const Error& e) const {
    if (goneOrChanged(e)) return gone(hit.Path);
    return failed("ops.Cull: Received error getting filesystem attributes for file '{}': {}", hit.Path, e);
  }

 private:
  static constexpr uint64_t kStopFlags = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_VERITY;

  // The flags that stop a removal are only looked at when statx says one is set, or cannot say.
  static bool mayHaveFlags(const struct statx& st) {
    constexpr uint64_t needed = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if ((st.stx_attributes_mask & needed) != needed) return true;
    return (st.stx_attributes & st.stx_attributes_mask & kStopFlags) != 0;
  }

  std::optional<Error> pinFailed(std::string_view path, const Error& e) const {
    if (goneOrChanged(e)) return gone(path);
    return failed("ops.Cull: Received error getting filesystem attributes for file '{}': {}", path, e);
  }

  std::optional<Error> gone(std::string_view path) const {
    log_.Debug("ops.Cull: File '{}' disappeared before culling. Ignoring.", text::shortPath(path));
    return std::nullopt;
  }

  std::optional<Error> failed(logging::FormatAt<std::string_view&, const std::string&> format,
                              std::string_view path, const Error& e) const {
    const std::string shown = text::shortPath(path);
    std::string_view p = shown;
    log_.Err(format, p, e.text());
    return e;
  }

  // Clears immutable, append-only and verity through the pinned object's descriptor. A
  // filesystem without inode flags lets the removal go on.
  std::optional<Error> liftFlags(safefs::Object& obj, std::string_view path) const {
    std::optional<Error> readErr, writeErr;
    auto done = obj.withFlagsFd([&](int fd) -> Result<void> {
      auto attrs = fsutils::GetAttrs(fd);
      if (!attrs) {
        if (isNotSupported(attrs.error())) return {};
        readErr = attrs.error();
        return fail(attrs.error());
      }
      if (!attrs->AppendOnly && !attrs->VerityProtected && !attrs->Immutable) return {};
      attrs->AppendOnly = attrs->VerityProtected = attrs->Immutable = false;
      auto applied = fsutils::Apply(&*attrs, fd);
      if (!applied) writeErr = applied.error();
      return applied;
    });
    if (done) return std::nullopt;
    if (writeErr)
      return failed("ops.Cull: Received error setting filesystem attributes for file '{}': {}", path,
                    *writeErr);
    if (!readErr && goneOrChanged(done.error())) return gone(path);
    return failed("ops.Cull: Received error getting filesystem attributes for file '{}': {}", path,
                  done.error());
  }

  logging::Logger& log_;
  text::Time now_;
  text::Duration age_;
  mutable std::atomic<std::size_t> removed_{0};
};

}  // namespace

std::vector<Error> removeHits(std::span<const paths::FsSearchResult> hits, const std::string& root,
                              const text::Time& now, text::Duration age, workers::Semaphore& sem,
                              logging::Logger& log, std::size_t* removed) {
  const Remover remover(log, now, age);
  std::vector<std::optional<Error>> errors(hits.size());
  // The root of the removals is the search's canonical root; a root that is itself the one hit
  // (a single file) is reached from its directory.
  std::string canon = root;
  (void)paths::RealPath(canon);
  const bool singleFile = hits.size() == 1 && std::string_view(hits[0].Path) == canon;
  std::string_view dir = singleFile ? parentOf(canon) : std::string_view(canon);
  std::string base(dir.empty() ? std::string_view("/") : dir);
  auto opened = safefs::Root::open(base);
  if (!opened) {
    for (std::size_t i = 0; i < hits.size(); ++i) errors[i] = remover.rootFailed(hits[i], opened.error());
  } else {
    const safefs::Root& safeRoot = *opened;
    workers::TaskGroup group;
    const auto cuts = batches(hits, workers::Pool::shared().threads());
    group.forEach(cuts.size(), 1, [&](std::size_t b) {
      // The resolved parent, a piece of a long path, the pinned object and its readable form.
      safefs::FdUnits units(4);
      safefs::ParentCache cache(safeRoot);
      for (std::size_t i = cuts[b].first; i < cuts[b].second; ++i) {
        workers::SemaphoreGuard unit(sem);
        errors[i] = remover.remove(safeRoot, cache, hits[i]);
      }
    });
    group.wait();
  }
  if (removed != nullptr) *removed = remover.removed();
  std::vector<Error> out;
  for (auto& e : errors) {
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace crate_warden::ops
