// SPDX-License-Identifier: MIT
#include "ops/permissions/evaluate.hpp"

#include <algorithm>
#include <cstring>

#include <sys/stat.h>

#include "lib/paths/fs_search.hpp"
#include "lib/paths/path_helpers.hpp"
#include "lib/safefs/fd_budget.hpp"

namespace crate_warden::ops::perms {
namespace {

// Flag reads of one task: enough paths to amortise the task, few enough to spread a large
// account over the pool.
constexpr std::size_t kReadBatch = 256;

// Reads the flag words of the records that need them, in batches on the pool. A record whose
// path vanished or was replaced since the walk is dropped; one whose flags cannot be read is
// dropped and its error collected.
void readAllFlags(PermsStore& store, const EvalContext& ctx) {
  workers::TaskGroup group;
  for (std::size_t start = 0; start < store.size(); start += kReadBatch) {
    group.run([&, start] {
      // Descriptors held at once: the home root's parent, the resolved parent, a piece of a
      // long path, the entry and its readable form.
      safefs::FdUnits units(5);
      HomeRootParents parents;
      std::string path;
      for (std::size_t i = start; i < std::min(start + kReadBatch, store.size()); ++i) {
        PermsRecord& rec = store[i];
        if (!rec.has(PermsRecord::kNeedsFlagRead)) continue;
        PermsResult r = store.result(rec, path);
        auto cache = parents.of(*r.Root);
        std::optional<FlagRead> read;
        if (!cache) {
          // The home root's parent itself is gone or replaced: so are the paths below it.
          if (safefs::isGoneOrChanged(cache.error())) {
            ctx.log->Debug("ops.chkPathPermsAsync: File '{}' disappeared; ignoring.", r.Path);
          } else {
            ctx.errs->AddError(cache.error());
          }
        } else if (*cache != nullptr) {
          std::optional<workers::SemaphoreGuard> slot;
          if (ctx.semaphore) slot.emplace(*ctx.semaphore);
          auto got = readFlags(**cache, r, *ctx.log);
          if (!got) {
            ctx.errs->AddError(got.error());
          } else if (!got->gone) {
            read = *got;
          }
        }
        if (!read) {
          rec.bits |= PermsRecord::kDropped;
          continue;
        }
        finishWithFlags(r, read->word);
        PermsStore::setFlags(rec, r);
      }
    });
  }
  group.wait();
}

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

uint64_t hashOf(std::string_view rel) { return std::hash<std::string_view>{}(rel); }

}  // namespace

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
  roots_.push_back(std::make_unique<HomeRoot>(std::move(root)));
  dirs_.emplace_back();
  return static_cast<uint8_t>(roots_.size() - 1);
}

Result<void> PermsStore::add(const PermsResult& r, const paths::FsSearchResult& hit, uint8_t root) {
  const std::string& rp = roots_[root]->path;
  const std::string_view path = hit.Path;
  std::string_view rel;
  if (path != rp) {
    const std::size_t skip = rp.ends_with('/') ? rp.size() : rp.size() + 1;
    if (path.size() <= skip || !path.starts_with(rp) || path[skip - 1] != '/')
      return fail(fmt::format("path '{}' is not below its search root '{}'", text::shortPath(path), rp));
  }
  // Nearly every path of a home root lies on one device: the last one is tried first.
  if (devs_.empty() || devs_[lastDev_] != r.Id.dev) {
    auto it = std::find(devs_.begin(), devs_.end(), r.Id.dev);
    if (it == devs_.end()) {
      if (devs_.size() > UINT16_MAX)
        return fail(fmt::format("path '{}' is on one device too many below its home root '{}'",
                                text::shortPath(path), rp));
      it = devs_.insert(devs_.end(), r.Id.dev);
    }
    lastDev_ = static_cast<uint32_t>(it - devs_.begin());
  }
  if (path != rp) rel = path.substr(rp.ends_with('/') ? rp.size() : rp.size() + 1);
  PermsRecord rec;
  rec.ino[0] = static_cast<uint32_t>(r.Id.ino);
  rec.ino[1] = static_cast<uint32_t>(r.Id.ino >> 32);
  uint16_t bits = 0;
  if (r.Id.birth) {
    const uint64_t b = packBirth(r.Id.birth->first, r.Id.birth->second);
    rec.birth[0] = static_cast<uint32_t>(b);
    rec.birth[1] = static_cast<uint32_t>(b >> 32);
    bits |= PermsRecord::kHasBirth;
  }
  uint64_t node = 0;
  if (!rel.empty()) {
    const std::string_view name = paths::baseName(rel), dir = paths::dirName(rel);
    const uint64_t parent = dir == "." ? 0 : dirNode(root, dir);
    if (r.IsDir) {
      if (auto known = findDir(root, rel)) {
        node = *known;
      } else {
        node = newNode(parent, name);
        dirs_[root].emplace(hashOf(rel), node);
      }
    } else {
      node = newNode(parent, name);
    }
  }
  rec.pathLo = static_cast<uint32_t>(node);
  rec.pathHi = static_cast<uint8_t>(node >> 32);
  rec.uid = static_cast<uint32_t>(r.CurrentUid);
  rec.gid = static_cast<uint32_t>(r.CurrentGid);
  rec.mode = static_cast<uint16_t>(r.CurrentMode);
  rec.dev = static_cast<uint16_t>(lastDev_);
  rec.root = root;
  if (r.IsDir) bits |= PermsRecord::kDir;
  if (path == rp) bits |= PermsRecord::kHomeRoot;
  if (r.UidMismatch) bits |= PermsRecord::kUidMismatch;
  if (r.GidMismatch) bits |= PermsRecord::kGidMismatch;
  if (r.ModeMismatch) bits |= PermsRecord::kModeMismatch;
  if (r.AddFlags & kImmutableFlag) bits |= PermsRecord::kAddImmutable;
  if (r.AddFlags & kAppendOnlyFlag) bits |= PermsRecord::kAddAppendOnly;
  rec.bits = bits;
  setFlags(rec, r);
  records_.push_back(rec);
  return {};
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
  r.GidMismatch = rec.has(PermsRecord::kGidMismatch);
  r.ModeMismatch = rec.has(PermsRecord::kModeMismatch);
  r.FsAttrsMismatch = rec.has(PermsRecord::kFsAttrsMismatch);
  return r;
}

uint64_t PermsStore::newNode(uint64_t parent, std::string_view name) {
  nodes_.push_back(Node{parent, paths_.add(name)});
  return nodes_.size();
}

bool PermsStore::nodeIs(uint64_t node, std::string_view rel) const {
  while (node != 0) {
    const Node& n = nodes_[node - 1];
    const std::string_view name = paths_.view(n.name);
    if (!rel.ends_with(name)) return false;
    rel.remove_suffix(name.size());
    node = n.parent;
    if (node != 0) {
      if (!rel.ends_with('/')) return false;
      rel.remove_suffix(1);
    }
  }
  return rel.empty();
}

std::optional<uint64_t> PermsStore::findDir(uint8_t root, std::string_view rel) const {
  auto [it, end] = dirs_[root].equal_range(hashOf(rel));
  for (; it != end; ++it) {
    // The same hash for another path: the node's own path tells them apart.
    if (nodeIs(it->second, rel)) return it->second;
  }
  return std::nullopt;
}

uint64_t PermsStore::dirNode(uint8_t root, std::string_view rel) {
  // The nearest ancestor that has a node, then a node for each directory below it.
  std::vector<std::size_t> missing;  // ends of the prefixes of rel without a node, longest first
  uint64_t node = 0;
  for (std::size_t end = rel.size();;) {
    const std::string_view prefix = rel.substr(0, end);
    if (auto known = findDir(root, prefix)) {
      node = *known;
      break;
    }
    missing.push_back(end);
    const std::string_view dir = paths::dirName(prefix);
    if (dir == ".") break;
    end = dir.size();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string_view prefix = rel.substr(0, *it);
    node = newNode(node, paths::baseName(prefix));
    dirs_[root].emplace(hashOf(prefix), node);
  }
  return node;
}

void PermsStore::chain(uint64_t node, std::vector<uint64_t>& out) const {
  out.clear();
  for (; node != 0; node = nodes_[node - 1].parent) out.push_back(node);
  std::reverse(out.begin(), out.end());
}

void PermsStore::pieces(const PermsRecord& rec, PathPieces& out) const {
  const std::string& rp = roots_[rec.root]->path;
  thread_local std::vector<uint64_t> nodes;
  chain(rec.path(), nodes);
  out.clear();
  out.push_back(rp);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i != 0 || !rp.ends_with('/')) out.emplace_back("/");
    out.push_back(paths_.view(nodes_[nodes[i] - 1].name));
  }
}

int PermsStore::compare(const PermsRecord& a, const PermsStore& other, const PermsRecord& b) const {
  thread_local PathPieces pa, pb;
  if (&other == this && a.root == b.root) {
    // Below one home root the paths differ only after their last common node, whose bytes
    // are the same in both: compare from the first nodes that differ.
    thread_local std::vector<uint64_t> ca, cb;
    chain(a.path(), ca);
    chain(b.path(), cb);
    std::size_t common = 0;
    while (common < ca.size() && common < cb.size() && ca[common] == cb[common]) ++common;
    pa.clear();
    pb.clear();
    for (std::size_t i = common; i < ca.size(); ++i) {
      if (i != common) pa.emplace_back("/");
      pa.push_back(paths_.view(nodes_[ca[i] - 1].name));
    }
    for (std::size_t i = common; i < cb.size(); ++i) {
      if (i != common) pb.emplace_back("/");
      pb.push_back(paths_.view(nodes_[cb[i] - 1].name));
    }
    // After the common part both go on with "/" (or end): the separators compare equal.
    return comparePieces(pa, pb);
  }
  pieces(a, pa);
  other.pieces(b, pb);
  return comparePieces(pa, pb);
}

void PermsStore::sort() {
  std::sort(records_.begin(), records_.end(),
            [this](const PermsRecord& a, const PermsRecord& b) { return compare(a, *this, b) < 0; });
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

std::vector<std::string> homeRootsOf(const std::string& chrootRoot, const std::string& homeDir) {
  std::vector<std::string> roots;
  const std::string home = paths::cleanPath(homeDir);
  if (homeDir.empty() || home == "/" || home == ".") return roots;
  std::vector<std::string> bases;
  if (chrootRoot == "/") {
    bases = {"/"};
  } else {
    bases = {chrootRoot, "/"};
  }
  for (const auto& base : bases) {
    std::string root = paths::cleanPath(base + "/" + homeDir);
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
  }
  return roots;
}

AccountOutcome evaluatePermsAsync(const permsUser& user, const EvalContext& ctx) {
  logging::Logger& log = *ctx.log;
  const std::string& name = user.u.Username;
  AccountOutcome out;
  const text::Time evalStart = text::nowTime();
  log.Debug("ops.evaluatePermsAsync: Evaluating permissions for user '{}' homedir(s).", name);

  std::vector<std::string> candidates = homeRootsOf(ctx.chrootRoot, user.u.HomeDir);
  if (candidates.empty()) {
    log.Warning(
        "ops.evaluatePermsAsync: Home directory '{}' of user '{}' is empty or '/'; skipping the account.",
        user.u.HomeDir, name);
    return out;
  }

  auto byName = std::make_shared<paths::FsSearchCriteria>();
  byName->BasePtrn = ctx.filePtrn;
  auto store = std::make_unique<PermsStore>(&user, &ctx.targets);
  uint64_t atTarget = 0, dirs = 0, files = 0, otherFiles = 0, walkMisses = 0;
  std::vector<std::string> seen;
  for (std::string root : candidates) {
    auto exists = paths::RealPathExists(root);
    if (!exists) {
      log.Warning("ops.evaluatePermsAsync: Received error checking path existence for '{}': {}", root,
                  exists.error().text());
      continue;
    }
    if (!*exists) {
      log.Debug("ops.evaluatePermsAsync: Path root '{}' does not exist; skipping.", root);
      continue;
    }
    // A chroot root such as "//" names "/" again: the same tree is examined once.
    if (std::find(seen.begin(), seen.end(), root) != seen.end()) continue;
    seen.push_back(root);
    if (root == "/") {
      log.Warning("ops.evaluatePermsAsync: Path root '/' of user '{}' is the whole tree; skipping.", name);
      continue;
    }
    log.Debug("ops.evaluatePermsAsync: Evaluated path root for user '{}': {}", name, root);
    auto made = HomeRoot::make(root);
    if (!made) {
      if (safefs::isGoneOrChanged(made.error())) {
        log.Debug("ops.evaluatePermsAsync: Path root '{}' does not exist; skipping.", root);
      } else {
        ctx.errs->AddError(made.error());
      }
      continue;
    }
    const uint8_t homeIdx = store->addRoot(std::move(*made));
    const HomeRoot* home = &store->rootAt(homeIdx);

    // One walk yields both searches' hits: every directory, and every regular file whose base
    // name matches the file pattern (judged as the search judges base names, so names that are
    // not valid UTF-8 match as they do in any search). The misses are counted as the two
    // searches would.
    paths::FsSearchCriteriaAsync c;
    c.Root = root;
    c.TargetType = paths::modeDir;
    c.Age = ctx.minAge;
    c.AgeType = paths::TimeModified;
    c.OlderThan = true;
    c.Now = evalStart;
    c.Semaphore = ctx.semaphore;
    c.OnDone = [] {};
    c.OnMiss = [&](paths::FsSearchResult&&) { ++walkMisses; };
    c.OnError = [&](const Error& e) { ctx.errs->AddError(e); };
    c.OnHit = [&](paths::FsSearchResult&& hit) {
      std::string_view path = hit.Path;
      const bool isDir = (hit.Mode & paths::modeDir) != 0;
      if (!isDir && !paths::baseNameMatches(*byName, paths::baseName(path))) {
        ++otherFiles;
        return;
      }
      ++(isDir ? dirs : files);
      auto r = checkHit(hit, path == home->path, user, ctx.targets, evalStart, log);
      if (!r) return;
      if (!r->NeedsFlagRead && r->OK()) {
        ++atTarget;
        return;
      }
      ctx.errs->AddError(store->add(*r, hit, homeIdx));
    };
    paths::SearchFsPathsAsync(std::move(c));
  }
  log.Debug("ops.evaluatePermsAsync: Finished building path lists for user '{}'; {} matches, {} misses.",
            name, dirs + files, 2 * walkMisses + dirs + files + 2 * otherFiles);

  store->sort();
  readAllFlags(*store, ctx);
  atTarget += store->keepMismatches();
  out.total = atTarget + store->size();
  if (store->size() > 0) out.store = std::move(store);
  log.Debug("ops.evaluatePermsAsync: Evaluated permissions for user '{}' homedir(s).", name);
  return out;
}

}  // namespace crate_warden::ops::perms
