// SPDX-License-Identifier: MIT
#include "ops/cull/dir_flags.hpp"

#include <algorithm>

#include "lib/fsutils/fs_attrs.hpp"

namespace crate_warden::ops::cull {
namespace {

// The flags of a directory that stop a removal in it, as inode flags and as statx attributes.
constexpr uint32_t kDirStopFlags = fsutils::kImmutable.bit | fsutils::kAppendOnly.bit;
constexpr uint64_t kDirStopAttrs = fsutils::statxAttrsOf(kDirStopFlags);

}  // namespace

bool mayHaveFlags(const struct statx& st, uint64_t stop) {
  constexpr uint64_t needed = fsutils::statxAttrsOf(fsutils::kImmutable.bit | fsutils::kAppendOnly.bit);
  if ((st.stx_attributes_mask & needed) != needed) return true;
  return (st.stx_attributes & st.stx_attributes_mask & stop) != 0;
}

std::vector<std::pair<std::size_t, Error>> LateErrors::take() {
  std::lock_guard lock(mu_);
  std::stable_sort(errors_.begin(), errors_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return std::move(errors_);
}

std::shared_ptr<DirLifts::Entry> DirLifts::join(const Key& key) {
  std::lock_guard lock(mu_);
  auto& e = entries_[key];
  if (!e) e = std::make_shared<Entry>();
  ++e->users;
  return e;
}

bool DirLifts::leave(const std::shared_ptr<Entry>& e) {
  std::lock_guard lock(mu_);
  return --e->users == 0;
}

void DirLifts::drop(const Key& key, const std::shared_ptr<Entry>& e) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second == e && e->users == 0) entries_.erase(it);
}

std::optional<Error> DirHold::join(const safefs::Dir& dir, std::string_view parent, std::size_t index) {
  if (holds(parent)) return std::nullopt;
  if (held_) leave(index == 0 ? 0 : index - 1);
  auto statFailed = [&](const Error& e) {
    return failed("ops.Cull: Received error getting filesystem attributes for directory '{}': {}", dir.path(),
                  e);
  };
  auto st = dir.stat();
  if (!st) return statFailed(st.error());
  const DirLifts::Key key((static_cast<uint64_t>(st->stx_dev_major) << 32) | st->stx_dev_minor, st->stx_ino);
  auto entry = lifts_.join(key);
  held_.emplace(Held{dir, key, entry});
  parent_.assign(parent);
  std::lock_guard lock(entry->mu);
  if (entry->known) return std::nullopt;
  entry->known = true;
  // The attributes read above may date from another batch's lift that has been put back
  // since: read them again now that no other batch can change them.
  st = dir.stat();
  if (!st) return statFailed(st.error());
  if (!mayHaveFlags(*st, kDirStopAttrs)) return std::nullopt;
  std::optional<Error> readErr, writeErr;
  uint32_t word = 0;
  auto done = dir.withOwnFlagsFd([&](int fd) -> Result<void> {
    auto w = fsutils::getAttrsOf(fd, dir.path());
    if (!w) {
      if (isNotSupported(w.error())) return {};
      readErr = w.error();
      return fail(w.error());
    }
    word = *w;
    if ((word & kDirStopFlags) == 0) return {};
    auto applied = fsutils::applyFdOf(fd, fsutils::fromWord(word & ~kDirStopFlags), dir.path());
    if (!applied) {
      writeErr = applied.error();
      return applied;
    }
    entry->lifted = word & kDirStopFlags;
    return {};
  });
  if (!done) {
    if (writeErr)
      return failed("ops.Cull: Received error setting filesystem attributes for directory '{}': {}",
                    dir.path(), *writeErr);
    return failed("ops.Cull: Received error getting filesystem attributes for directory '{}': {}", dir.path(),
                  done.error());
  }
  if (entry->lifted != 0) {
    log_.Debug("ops.Cull: Lifted filesystem attributes '{}' of directory '{}' for culling.",
               fsutils::StringOfWord(word), dir.path());
  }
  return std::nullopt;
}

void DirHold::leave(std::size_t after) {
  if (!held_) return;
  Held h = std::move(*held_);
  held_.reset();
  {
    std::lock_guard lock(h.entry->mu);
    // Another batch still in the directory restores them when it leaves.
    if (!lifts_.leave(h.entry)) return;
    restore(h, after);
    h.entry->known = false;
    h.entry->lifted = 0;
  }
  lifts_.drop(h.key, h.entry);
}

void DirHold::restore(const Held& h, std::size_t after) {
  const uint32_t lifted = h.entry->lifted;
  if (lifted == 0) return;
  uint32_t now = 0;
  auto done = h.dir.withOwnFlagsFd([&](int fd) -> Result<void> {
    auto w = fsutils::getAttrsOf(fd, h.dir.path());
    if (!w) return fail(w.error());
    now = *w | lifted;
    return fsutils::applyFdOf(fd, fsutils::fromWord(now), h.dir.path());
  });
  if (!done) {
    late_.add(after, *failed("ops.Cull: Received error setting filesystem attributes for directory '{}': {}",
                             h.dir.path(), done.error()));
    return;
  }
  log_.Debug("ops.Cull: Restored filesystem attributes '{}' of directory '{}'.", fsutils::StringOfWord(now),
             h.dir.path());
}

std::optional<Error> DirHold::failed(logging::FormatAt<const std::string&, const std::string&> format,
                                     const std::string& path, const Error& e) const {
  log_.Err(format, path, e.text());
  return e;
}

}  // namespace crate_warden::ops::cull
