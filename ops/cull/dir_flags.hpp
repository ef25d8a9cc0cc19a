// SPDX-License-Identifier: MIT
// The flags of the directories that cull removes from.
//
// An immutable or append-only directory (permissions makes old directories so) refuses every
// unlink in it. Its flags are lifted through the resolved directory before the first removal in
// it and put back when the last batch working in it is done with it, also when removals failed,
// so a run leaves every directory with the flags it found. A directory with many hits spans
// several batches that run at once, so the lift is shared per directory inode (DirLifts): the
// first batch to arrive lifts, the last to leave restores, and none reads the flags while
// another holds them lifted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "errs/error.hpp"
#include "lib/logging/logger.hpp"
#include "lib/safefs/safefs.hpp"

namespace crate_warden::ops::cull {

/// Whether any of the statx attributes `stop` may be set on st: true when one is, and when
/// statx cannot say (the flag word must then be read).
bool mayHaveFlags(const struct statx& st, uint64_t stop);

/// Errors met after a hit's own result was settled (flags put back on a directory or on a file
/// that kept a link), with the index of the hit they follow. Safe to add to from any thread.
class LateErrors {
 public:
  void add(std::size_t after, Error e) {
    std::lock_guard lock(mu_);
    errors_.emplace_back(after, std::move(e));
  }
  /// Every error added, ordered by the hit it follows (in the order added for the same hit).
  std::vector<std::pair<std::size_t, Error>> take();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::size_t, Error>> errors_;
};

/// The lifted state of the directories of one run, keyed by device and inode (a directory
/// renamed during the run, or reached under another path, is still one directory).
class DirLifts {
 public:
  struct Entry {
    std::mutex mu;
    std::size_t users = 0;  // batches holding the directory; guarded by DirLifts::mu_
    bool known = false;     // the flags were looked at (and lifted) for the current users
    uint32_t lifted = 0;    // the bits cleared, to be put back by the last user
  };
  using Key = std::pair<uint64_t, uint64_t>;

  /// The entry of key, counting the caller as one more user.
  std::shared_ptr<Entry> join(const Key& key);
  /// True when no batch holds the entry any more. The caller holds e->mu, so a batch that joins
  /// now waits for it and then finds the state it leaves.
  bool leave(const std::shared_ptr<Entry>& e);
  /// Forgets the entry of key when it is e and nobody came back to it.
  void drop(const Key& key, const std::shared_ptr<Entry>& e);

 private:
  std::mutex mu_;
  std::map<Key, std::shared_ptr<Entry>> entries_;
};

/// One batch's hold on the directory whose entries it removes: joined before the first removal
/// in it, left when the batch moves on to another directory or ends (the destructor leaves).
class DirHold {
 public:
  DirHold(DirLifts& lifts, LateErrors& late, logging::Logger& log) : lifts_(lifts), late_(late), log_(log) {}
  DirHold(const DirHold&) = delete;
  DirHold& operator=(const DirHold&) = delete;
  ~DirHold() { leave(0); }

  /// Whether the batch holds the directory of the hits' parent path `parent`.
  bool holds(std::string_view parent) const { return held_ && parent_ == parent; }
  bool holdsAny() const { return held_.has_value(); }

  /// Makes sure that the flags of dir (the hits' parent path `parent`) do not stop removals in
  /// it, before the removal of hit `index`; a directory held before is left first. Returns the
  /// error that was logged when they could not be read or lifted; the removals in the directory
  /// are then tried all the same (and fail on their own when the flags are really set).
  std::optional<Error> join(const safefs::Dir& dir, std::string_view parent, std::size_t index);

  /// Leaves the held directory; the last batch to leave puts its lifted flags back. An error of
  /// that is kept in LateErrors as following hit `after`.
  void leave(std::size_t after);

 private:
  struct Held {
    safefs::Dir dir;
    DirLifts::Key key;
    std::shared_ptr<DirLifts::Entry> entry;
  };

  void restore(const Held& h, std::size_t after);
  std::optional<Error> failed(logging::FormatAt<const std::string&, const std::string&> format,
                              const std::string& path, const Error& e) const;

  DirLifts& lifts_;
  LateErrors& late_;
  logging::Logger& log_;
  std::optional<Held> held_;
  std::string parent_;
};

}  // namespace crate_warden::ops::cull
