// SPDX-License-Identifier: MIT
#include "ops/permissions/store.hpp"

#include <algorithm>
#include <cstring>

#include <sys/stat.h>

#include "lib/path_helpers/path_helpers.hpp"
#include "lib/paths/dir_walk.hpp"

namespace crate_warden::ops::permissions {
namespace {

// Compares two byte strings given in pieces.
int comparePieces(const PermsStore::PathPieces& a, const PermsStore::PathPieces& b) {
  std::size_t ia = 0, oa = 0, ib = 0, ob = 0;
  for (;;) {
    while (ia < a.size() && oa == a[ia].size()) ++ia, oa = 0;
    while (ib < b.size() && ob == b[ib].size()) ++ib, ob = 0;
    if (ia == a.size() || ib == b.size()) return (ia == a.size() ? 0 : 1) - (ib == b.size() ? 0 : 1);
    const std::size_t n = std::min(a[ia].size() - oa, b[ib].size() - ob);
    if (int c = std::memcmp(a[ia].data() + oa, b[ib].data() + ob, n); c != 0) return c < 0 ? -1 : 1;
    oa += n;
    ob += n;
  }
}

// The key of a directory's node: its parent's node and its name.
uint64_t hashOf(uint64_t parent, std::string_view name) {
  return std::hash<std::string_view>{}(name) ^ (parent * 0x9E3779B97F4A7C15u);
}

// Compares two entries of a directory's listing in the store as the paths they stand for:
// a node's own path ends with its name, the paths below a directory go on with "/" after it.
// So "a-b" sorts between "a" and the paths below "a" ('-' comes before '/'). Names never hold
// a "/".
int compareEntries(std::string_view a, bool aBelow, std::string_view b, bool bBelow) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  // One is where the other was cut: what follows decides, the end before any byte.
  auto next = [n](std::string_view s, bool below) {
    return s.size() > n ? static_cast<int>(static_cast<unsigned char>(s[n])) : below ? '/' : -1;
  };
  const int x = next(a, aBelow), y = next(b, bBelow);
  return x == y ? 0 : x < y ? -1 : 1;
}

}  // namespace

std::string fullPath(const paths::FoundAt& at) {
  return at.dir != nullptr ? at.dir->pathOf(at.name) : std::string(at.name);
}

uint64_t PathArena::add(std::string_view s) {
  char prefix[10];
  std::size_t p = 0;
  for (uint64_t n = s.size();; n >>= 7) {
    prefix[p++] = static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  const std::size_t need = p + s.size();
  if (need > cap_ - used_) {
    if (need <= kBlock) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      used_ = 0;
      cap_ = kBlock;
    } else {
      const std::size_t index = blocks_.size();
      auto own = std::make_unique_for_overwrite<char[]>(need);
      std::memcpy(own.get(), prefix, p);
      std::memcpy(own.get() + p, s.data(), s.size());
      blocks_.push_back(std::move(own));
      blocks_.resize(index + 1 + (need - 1) / kBlock);
      used_ = cap_ = 0;  // the next text starts a new block
      return static_cast<uint64_t>(index) << kBlockBits;
    }
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, prefix, p);
  if (!s.empty()) std::memcpy(at + p, s.data(), s.size());  // an empty view may have no data
  const uint64_t off = (static_cast<uint64_t>(blocks_.size() - 1) << kBlockBits) | used_;
  used_ += need;
  return off;
}

std::string_view PathArena::view(uint64_t off) const {
  const char* at = blocks_[off >> kBlockBits].get() + (off & (kBlock - 1));
  uint64_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    n |= uint64_t{byte & 0x7Fu} << shift;
    if (!(byte & 0x80)) break;
  }
  return {at, static_cast<std::size_t>(n)};
}

uint64_t packBirth(int64_t sec, uint32_t nsec) {
  constexpr int64_t kMax = (int64_t{1} << 33) - 1, kMin = -(int64_t{1} << 33);
  sec = std::clamp(sec, kMin, kMax);
  return (static_cast<uint64_t>(sec) << 30) | (nsec & 0x3FFFFFFFu);
}

std::pair<int64_t, uint32_t> unpackBirth(uint64_t packed) {
  return {static_cast<int64_t>(packed) >> 30, static_cast<uint32_t>(packed & 0x3FFFFFFFu)};
}

uint8_t PermsStore::addRoot(HomeRoot root) {
  // The root's path as a chain of names from the top: "/srv/h" is "", "srv", "h"; "/" is "".
  std::string_view path = root.path;
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") path = "";
  uint64_t node = kTop;
  for (;;) {
    const std::size_t slash = path.find('/');
    node = dirNode(node, path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  anchors_.push_back(node);
  roots_.push_back(std::make_unique<HomeRoot>(std::move(root)));
  return static_cast<uint8_t>(roots_.size() - 1);
}

std::optional<uint16_t> PermsStore::devIndex(uint64_t dev) {
  // Nearly every path of a home root lies on one device: the last one is tried first.
  if (devs_.empty() || devs_[lastDev_] != dev) {
    auto it = std::find(devs_.begin(), devs_.end(), dev);
    if (it == devs_.end()) {
      if (devs_.size() > UINT16_MAX) return std::nullopt;
      it = devs_.insert(devs_.end(), dev);
    }
    lastDev_ = static_cast<uint16_t>(it - devs_.begin());
  }
  return lastDev_;
}

Error PermsStore::tooManyDevices(std::string_view path, uint8_t root) const {
  return Error(fmt::format("path '{}' is on one device too many below its home root '{}'",
                           text::shortPath(path), roots_[root]->path));
}

Result<void> PermsStore::add(const PermsResult& r, const paths::FoundAt& at, uint8_t root) {
  auto dev = devIndex(r.Id.dev);
  if (!dev) return fail(tooManyDevices(fullPath(at), root));
  uint64_t node = anchors_[root];  // the search's root is the home root
  if (at.dir) {
    const uint64_t parent = dirNode(*at.dir, root);
    node = r.IsDir ? dirNode(parent, at.name) : newNode(parent, at.name);
  }
  keep(r, node, *dev, root, at.dir == nullptr);
  return {};
}

Result<void> PermsStore::add(const PermsResult& r, const paths::FsSearchResult& hit, uint8_t root) {
  const std::string& rp = roots_[root]->path;
  const std::string_view path = hit.Path;
  std::string_view rel;
  if (path != rp) {
    const std::size_t skip = rp.ends_with('/') ? rp.size() : rp.size() + 1;
    if (path.size() <= skip || !path.starts_with(rp) || path[skip - 1] != '/')
      return fail(fmt::format("path '{}' is not below its search root '{}'", text::shortPath(path), rp));
    rel = path.substr(skip);
  }
  auto dev = devIndex(r.Id.dev);
  if (!dev) return fail(tooManyDevices(path, root));
  uint64_t node = anchors_[root];
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    if (slash == std::string_view::npos) {
      node = r.IsDir ? dirNode(node, rel) : newNode(node, rel);
      break;
    }
    node = dirNode(node, rel.substr(0, slash));
    rel.remove_prefix(slash + 1);
  }
  keep(r, node, *dev, root, path == rp);
  return {};
}

void PermsStore::keep(const PermsResult& r, uint64_t node, uint16_t dev, uint8_t root, bool homeRoot) {
  PermsRecord rec;
  rec.ino[0] = static_cast<uint32_t>(r.Id.ino);
  rec.ino[1] = static_cast<uint32_t>(r.Id.ino >> 32);
  uint16_t bits = 0;
  if (r.Id.birth) {
    const uint64_t b = packBirth(r.Id.birth->first, r.Id.birth->second);
    rec.birth[0] = static_cast<uint32_t>(b);
    rec.birth[1] = static_cast<uint32_t>(b >> 32);
    bits |= PermsRecord::kHasBirth;
  } else if (r.Id.shape) {
    // Only where there is no birth time does the shape identify a file (a filesystem that
    // renumbers its inodes); it takes the birth time's place.
    rec.birth[0] = static_cast<uint32_t>(*r.Id.shape);
    rec.birth[1] = static_cast<uint32_t>(*r.Id.shape >> 32);
    bits |= PermsRecord::kHasShape;
  }
  rec.pathLo = static_cast<uint32_t>(node);
  rec.pathHi = static_cast<uint8_t>(node >> 32);
  rec.uid = static_cast<uint32_t>(r.CurrentUid);
  rec.gid = static_cast<uint32_t>(r.CurrentGid);
  rec.mode = static_cast<uint16_t>(r.CurrentMode);
  rec.dev = dev;
  rec.root = root;
  if (r.IsDir) bits |= PermsRecord::kDir;
  if (homeRoot) bits |= PermsRecord::kHomeRoot;
  if (r.UidMismatch) bits |= PermsRecord::kUidMismatch;
  if (r.GidMismatch) bits |= PermsRecord::kGidMismatch;
  if (r.ModeMismatch) bits |= PermsRecord::kModeMismatch;
  if (r.SharedInode) bits |= PermsRecord::kSharedInode;
  if (r.AddFlags & kImmutableFlag) bits |= PermsRecord::kAddImmutable;
  if (r.AddFlags & kAppendOnlyFlag) bits |= PermsRecord::kAddAppendOnly;
  rec.bits = bits;
  setFlags(rec, r);
  records_.push_back(rec);
}

void PermsStore::setFlags(PermsRecord& rec, const PermsResult& r) {
  constexpr uint16_t kFlagBits =
      PermsRecord::kSupportsAttrs | PermsRecord::kNeedsFlagRead | PermsRecord::kFsAttrsMismatch;
  rec.bits &= ~kFlagBits;
  if (r.NeedsFlagRead) rec.bits |= PermsRecord::kNeedsFlagRead;
  if (r.SupportsAttrs) rec.bits |= PermsRecord::kSupportsAttrs;
  if (r.FsAttrsMismatch) rec.bits |= PermsRecord::kFsAttrsMismatch;
  rec.flags = r.SupportsAttrs ? r.CurrentFlags : 0;
}

PermsResult PermsStore::result(const PermsRecord& rec, std::string& path) const {
  thread_local PathPieces parts;
  pieces(rec, parts);
  path.clear();
  for (std::string_view p : parts) path.append(p);
  const HomeRoot& home = *roots_[rec.root];
  PermsResult r;
  r.Path = path;
  r.Root = &home;
  r.IsDir = rec.has(PermsRecord::kDir);
  r.Id.type = r.IsDir ? S_IFDIR : S_IFREG;
  r.Id.dev = devs_[rec.dev];
  r.Id.ino = uint64_t{rec.ino[1]} << 32 | rec.ino[0];
  if (rec.has(PermsRecord::kHasBirth)) r.Id.birth = unpackBirth(uint64_t{rec.birth[1]} << 32 | rec.birth[0]);
  if (rec.has(PermsRecord::kHasShape)) r.Id.shape = uint64_t{rec.birth[1]} << 32 | rec.birth[0];
  r.CurrentUid = rec.uid;
  r.CurrentGid = rec.gid;
  r.TargetUid = user_->uid;
  r.TargetGid = targets_->sharedGid >= 0 ? targets_->sharedGid : user_->gid;
  r.CurrentMode = rec.mode;
  r.TargetMode = targetMode(r.IsDir, rec.has(PermsRecord::kHomeRoot), *user_, *targets_);
  r.AddFlags = (rec.has(PermsRecord::kAddImmutable) ? kImmutableFlag : 0) |
               (rec.has(PermsRecord::kAddAppendOnly) ? kAppendOnlyFlag : 0);
  r.SupportsAttrs = rec.has(PermsRecord::kSupportsAttrs);
  if (r.SupportsAttrs) {
    r.CurrentFlags = rec.flags;
    r.TargetFlags = rec.flags | r.AddFlags;
  }
  r.NeedsFlagRead = rec.has(PermsRecord::kNeedsFlagRead);
  r.UidMismatch = rec.has(PermsRecord::kUidMismatch);
  r.SharedInode = rec.has(PermsRecord::kSharedInode);
  r.GidMismatch = rec.has(PermsRecord::kGidMismatch);
  r.ModeMismatch = rec.has(PermsRecord::kModeMismatch);
  r.FsAttrsMismatch = rec.has(PermsRecord::kFsAttrsMismatch);
  return r;
}

uint64_t PermsStore::newNode(uint64_t parent, std::string_view name) {
  nodes_.push_back(Node{parent, paths_.add(name)});
  return nodes_.size();
}

uint64_t PermsStore::dirNode(uint64_t parent, std::string_view name) {
  const uint64_t key = hashOf(parent, name);
  auto [it, end] = dirs_.equal_range(key);
  for (; it != end; ++it) {
    // The same hash for another directory: its parent and name tell them apart.
    const Node& n = nodes_[it->second - 1];
    if (n.parent == parent && paths_.view(n.name) == name) return it->second;
  }
  const uint64_t node = newNode(parent, name);
  dirs_.emplace(key, node);
  return node;
}

uint64_t PermsStore::dirNode(const paths::walk::DirPath& dir, uint8_t root) {
  if (const uint64_t known = dir.tag()) return known;
  // The directories from the nearest one with a node down to dir get theirs, each from its
  // parent's node and its own name. The walk's root is the home root.
  std::vector<const paths::walk::DirPath*> missing;
  uint64_t node = 0;
  for (const paths::walk::DirPath* d = &dir; node == 0; d = d->parent()) {
    if (const uint64_t known = d->tag()) {
      node = known;
    } else if (d->parent() == nullptr) {
      node = anchors_[root];
      d->setTag(node);
    } else {
      missing.push_back(d);
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    node = dirNode(node, (*it)->name());
    (*it)->setTag(node);
  }
  return node;
}

void PermsStore::chain(uint64_t node, std::vector<uint64_t>& out) const {
  out.clear();
  for (; node != kTop; node = nodes_[node - 1].parent) out.push_back(node);
  std::reverse(out.begin(), out.end());
}

void PermsStore::pieces(const PermsRecord& rec, PathPieces& out) const {
  thread_local std::vector<uint64_t> nodes;
  chain(rec.path(), nodes);
  out.clear();
  // The empty name before the first "/" is "/" when nothing follows it.
  if (nodes.size() == 1 && nameOf(nodes[0]).empty()) {
    out.emplace_back("/");
    return;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i != 0) out.emplace_back("/");
    out.push_back(nameOf(nodes[i]));
  }
}

int PermsStore::compare(const PermsRecord& a, const PermsStore& other, const PermsRecord& b) const {
  if (&other == this && a.path() < ranks_.size() && b.path() < ranks_.size()) {
    const uint64_t x = ranks_[a.path()], y = ranks_[b.path()];
    return x == y ? 0 : x < y ? -1 : 1;
  }
  thread_local PathPieces pa, pb;
  pieces(a, pa);
  other.pieces(b, pb);
  return comparePieces(pa, pb);
}

void PermsStore::rank() {
  // Every node's children as entries of its listing: each child once for its own path, and a
  // directory with children once more for the paths below it (node << 1 | 1). Sorting each
  // listing by compareEntries and numbering the entries depth first gives every node the rank
  // of its path among all paths, bytewise.
  const std::size_t n = nodes_.size();
  std::vector<bool> hasChildren(n + 1);
  for (std::size_t c = 1; c <= n; ++c) hasChildren[nodes_[c - 1].parent] = true;
  std::vector<uint64_t> start(n + 2);  // node p's entries at [start[p], start[p + 1])
  for (std::size_t c = 1; c <= n; ++c) start[nodes_[c - 1].parent + 1] += hasChildren[c] ? 2 : 1;
  for (std::size_t p = 1; p < start.size(); ++p) start[p] += start[p - 1];
  std::vector<uint64_t> entries(start[n + 1]);
  // ranks_ holds where each listing is filled up to, until the ranks replace that.
  ranks_.assign(start.begin(), start.end() - 1);
  for (std::size_t c = 1; c <= n; ++c) {
    const uint64_t p = nodes_[c - 1].parent;
    entries[ranks_[p]++] = c << 1;
    if (hasChildren[c]) entries[ranks_[p]++] = c << 1 | 1;
  }
  auto order = [this](uint64_t x, uint64_t y) {
    return compareEntries(nameOf(x >> 1), (x & 1) != 0, nameOf(y >> 1), (y & 1) != 0) < 0;
  };
  for (std::size_t p = 0; p <= n; ++p) {
    if (start[p + 1] - start[p] > 1)
      std::sort(entries.begin() + start[p], entries.begin() + start[p + 1], order);
  }

  // Every node is the entry of one listing, reached from the top's: each gets its rank.
  ranks_[kTop] = 0;
  uint64_t next = 0;
  struct Listing {
    uint64_t begin, at, end;
  };
  std::vector<Listing> open{{start[kTop], start[kTop], start[kTop + 1]}};
  while (!open.empty()) {
    Listing& l = open.back();
    if (l.at == l.end) {
      open.pop_back();
      continue;
    }
    const uint64_t e = entries[l.at++];
    const uint64_t c = e >> 1;
    if (e & 1) {
      open.push_back({start[c], start[c], start[c + 1]});
      continue;
    }
    // A name met twice in one listing is one path (a file found again, or a file and the
    // directory that took its name): one rank.
    const uint64_t prev = l.at >= l.begin + 2 ? entries[l.at - 2] : 1;
    ranks_[c] = (prev & 1) == 0 && nameOf(prev >> 1) == nameOf(c) ? ranks_[prev >> 1] : ++next;
  }
}

void PermsStore::sort() {
  rank();
  std::sort(records_.begin(), records_.end(), [this](const PermsRecord& a, const PermsRecord& b) {
    return ranks_[a.path()] < ranks_[b.path()];
  });
}

uint64_t PermsStore::keepMismatches() {
  uint64_t ok = 0;
  std::size_t keep = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const PermsRecord& rec = records_[i];
    if (rec.has(PermsRecord::kDropped)) continue;
    if (!rec.mismatches()) {
      ++ok;
      continue;
    }
    if (keep != i) records_[keep] = rec;
    ++keep;
  }
  records_.resize(keep);
  return ok;
}

}  // namespace crate_warden::ops::permissions
