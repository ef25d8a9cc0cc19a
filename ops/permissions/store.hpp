// SPDX-License-Identifier: MIT
// Storage of the results an evaluation keeps: compact records with their paths below the home
// root packed into an arena and a tree of nodes. A run may hold a million of them, and does so
// while the walk's own structures are still alive.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "lib/paths/fs_search.hpp"
#include "ops/permissions/check_fix.hpp"

namespace crate_warden::ops::permissions {

/// Append-only storage of texts, each addressed by one offset below 2^40 that stays valid
/// while the arena lives. A text is stored with its length in front (one byte for up to 127).
class PathArena {
 public:
  /// Stores s; its offset for view().
  uint64_t add(std::string_view s);
  std::string_view view(uint64_t off) const;

 private:
  static constexpr unsigned kBlockBits = 20;
  static constexpr std::size_t kBlock = std::size_t{1} << kBlockBits;
  // One block per 2^20 offsets; a text longer than a block gets a buffer of its own and null
  // entries for the further offsets it spans.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0, cap_ = 0;
};

/// One examined path as kept from the walk to the report and the fixes: what its search saw
/// (identity, owner, mode), its flag word once read, and the check's verdict. Targets and the
/// full path are not kept: they follow from the account, the home root and these fields
/// (PermsStore::result rebuilds the full PermsResult). A million of these may be held at once
/// while the walk still runs, so the record is 40 bytes (4-byte aligned: the 64-bit values are
/// kept in halves).
struct PermsRecord {
  enum Bit : uint16_t {
    kDir = 1 << 0,
    kHomeRoot = 1 << 1,
    kSupportsAttrs = 1 << 2,
    kNeedsFlagRead = 1 << 3,
    kUidMismatch = 1 << 4,
    kGidMismatch = 1 << 5,
    kModeMismatch = 1 << 6,
    kFsAttrsMismatch = 1 << 7,
    kAddImmutable = 1 << 8,
    kAddAppendOnly = 1 << 9,
    kDropped = 1 << 10,  // its flags could not be read: left out of every list
    kHasBirth = 1 << 11,
    kHasShape = 1 << 12,  // birth holds the file's shape instead (no birth time known)
    kSharedInode = 1 << 13,
  };

  uint32_t ino[2] = {};    // low, high
  uint32_t birth[2] = {};  // packed birth time (packBirth), when kHasBirth; the shape, when kHasShape
  uint32_t pathLo = 0;     // the store's node of the path: bits 0-31
  uint8_t pathHi = 0;      // and 32-39
  uint8_t root = 0;        // index in the store's home roots
  uint16_t dev = 0;        // index in the store's device table
  uint32_t uid = 0, gid = 0;
  uint32_t flags = 0;  // the flag word, when kSupportsAttrs
  uint16_t mode = 0;   // the permission bits
  uint16_t bits = 0;

  bool has(Bit b) const { return (bits & b) != 0; }
  bool mismatches() const {
    return (bits & (kUidMismatch | kGidMismatch | kModeMismatch | kFsAttrsMismatch)) != 0;
  }
  uint64_t path() const { return uint64_t{pathHi} << 32 | pathLo; }
};
static_assert(sizeof(PermsRecord) == 40, "PermsRecord grew");

/// A birth time in 64 bits: seconds as a signed 34-bit number (the years 1425 to 2514) above
/// 30 bits of nanoseconds. Seconds beyond that range are saturated, so such an object never
/// pins again (its identity differs) rather than another object passing for it.
uint64_t packBirth(int64_t sec, uint32_t nsec);
std::pair<int64_t, uint32_t> unpackBirth(uint64_t packed);

/// The kept results of one account, in path order once the evaluation is done.
///
/// A path is kept as a node: its parent directory's node and its own name, so that a chain of
/// directories costs memory linear in its depth, not in the sum of its paths' lengths. The
/// nodes of all home roots form one tree: a home root's own path is a chain of nodes from the
/// top (its first node is the empty name before the first "/"), and the paths below it go on
/// from there. A directory gets its node when the first path at or below it is kept, so
/// directories with nothing kept below them cost nothing; a directory of the search remembers
/// its node in its tag, so a path found in it costs one lookup of its own name at most, never
/// one of its whole path.
///
/// sort() ranks every node once, in the order of the paths' bytes, and then compares ranks:
/// comparing two paths of a store costs the same at any depth.
class PermsStore {
 public:
  PermsStore(const permsUser* user, const Targets* targets) : user_(user), targets_(targets) {}
  const permsUser& user() const { return *user_; }
  const Targets& targets() const { return *targets_; }

  /// Adds a home root (its path canonical: absolute and cleaned); its index for add().
  uint8_t addRoot(HomeRoot root);
  const HomeRoot& rootAt(uint8_t i) const { return *roots_[i]; }
  /// Adds r (a result of checkHit for a hit that the search of the home root at index root
  /// found at at). Fails when the hit's device is one more than the 65,536 that a store tells
  /// apart.
  Result<void> add(const PermsResult& r, const paths::FoundAt& at, uint8_t root);
  /// The same for a hit known by its full path (hit.Path). Fails as well when that path is not
  /// the root or below it.
  Result<void> add(const PermsResult& r, const paths::FsSearchResult& hit, uint8_t root);
  /// Sorts the records by their full paths, compared byte by byte.
  void sort();
  /// Removes the records that are OK or dropped; returns how many were OK.
  uint64_t keepMismatches();

  std::size_t size() const { return records_.size(); }
  PermsRecord& operator[](std::size_t i) { return records_[i]; }
  const PermsRecord& operator[](std::size_t i) const { return records_[i]; }

  /// Records the flag word that r (the result of rec) carries now, and what follows from it.
  static void setFlags(PermsRecord& rec, const PermsResult& r);
  /// The full result of a record; its Path is built in path, which must outlive it.
  PermsResult result(const PermsRecord& rec, std::string& path) const;
  /// Compares the full paths of a and b (a record of this store and one of other) byte by byte:
  /// by their ranks within one sorted store, by their bytes otherwise.
  int compare(const PermsRecord& a, const PermsStore& other, const PermsRecord& b) const;

  /// A full path in pieces: names and the separators between them.
  using PathPieces = std::vector<std::string_view>;

 private:
  // A kept path: its parent's node (kTop for the first name of a home root's path) and its
  // name (an arena offset).
  struct Node {
    uint64_t parent;
    uint64_t name;
  };
  static constexpr uint64_t kTop = 0;
  std::string_view nameOf(uint64_t node) const { return paths_.view(nodes_[node - 1].name); }
  // The node of the directory name in parent, made when there is none yet.
  uint64_t dirNode(uint64_t parent, std::string_view name);
  // The node of a directory of the search of home root `root`, found through its tag or made
  // (with its ancestors that have none) and put into its tag.
  uint64_t dirNode(const paths::walk::DirPath& dir, uint8_t root);
  uint64_t newNode(uint64_t parent, std::string_view name);
  // The index of dev in the device table, added when it is new; nullopt when the table is full.
  std::optional<uint16_t> devIndex(uint64_t dev);
  Error tooManyDevices(std::string_view path, uint8_t root) const;
  // Keeps the record of r at node.
  void keep(const PermsResult& r, uint64_t node, uint16_t dev, uint8_t root, bool homeRoot);
  // The nodes from the top down to node.
  void chain(uint64_t node, std::vector<uint64_t>& out) const;
  void pieces(const PermsRecord& rec, PathPieces& out) const;
  // Gives every node its rank in the bytewise order of the paths (ranks_).
  void rank();

  const permsUser* user_;
  const Targets* targets_;
  std::deque<PermsRecord> records_;  // grows without copying
  std::vector<std::unique_ptr<HomeRoot>> roots_;
  std::vector<uint64_t> anchors_;  // per home root: the node of its path
  std::vector<uint64_t> devs_;     // the devices of the records
  uint16_t lastDev_ = 0;
  PathArena paths_;         // the names of the nodes
  std::deque<Node> nodes_;  // node n at n - 1
  // The hash of a directory's parent node and name -> the directory's node.
  std::unordered_multimap<uint64_t, uint64_t> dirs_;
  std::vector<uint64_t> ranks_;  // after sort(): node n's rank at n
};

/// The full path of what a search found at at.
std::string fullPath(const paths::FoundAt& at);

}  // namespace crate_warden::ops::permissions
