// SPDX-License-Identifier: MIT
// The walk behind the storage summary: the directory walk of lib/paths/dir_walk.hpp, keeping
// nothing per object but three sums. The sums do not depend on the order of anything, so
// nothing is sorted: every listing is counted while getdents64 delivers it, a slice of names
// at a time. Each task adds its counts to atomic totals once.
//
// A vanished entry or directory is not counted, as the search takes it for a miss: customers
// move their folders while the summary runs. Any other failure has no use for a partial answer:
// the first one stops the walk (queued directories are dropped, running tasks stop at their
// next entry) and is returned.
//
// Each byte counts once. CephFS gives a directory the size of everything below it (its
// recursive byte count): added to the files' own sizes, a byte would count once more for every
// directory above it (five times over on a backup tree). A directory there adds nothing. Which
// filesystems do this is asked once per device, not per directory: on CephFS a statfs is a
// round trip to the cluster.
#include "ops/summary/sizes.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "lib/paths/dir_walk.hpp"
#include "lib/sysinfo/ceph_stats.hpp"
#include "lib/sysinfo/unique_fd.hpp"
#include "lib/text/saturating.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::ops::summary {
namespace {

using paths::walk::DirPath;
using sysinfo::UniqueFd;

constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_SIZE;

dev_t devOf(const struct statx& st) { return makedev(st.stx_dev_major, st.stx_dev_minor); }

// Per device: whether its directories add their size. Read without the lock through each
// slice's last answer; the map is asked when a slice meets another device.
class DirSizeRule {
 public:
  // For the directory open at fd, whose attributes are st.
  bool counts(int fd, const struct statx& st) {
    std::lock_guard lock(mu_);
    auto [it, added] = byDev_.try_emplace(devOf(st), true);
    if (added) it->second = !sysinfo::onCephFs(fd);
    return it->second;
  }
  // For the directory name in dirfd, whose attributes are st. Nothing is opened for a device
  // already known; one that cannot be opened (gone, unreadable) counts, and is asked again.
  bool counts(int dirfd, const char* name, const struct statx& st) {
    {
      std::lock_guard lock(mu_);
      auto it = byDev_.find(devOf(st));
      if (it != byDev_.end()) return it->second;
    }
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return true;
    return counts(fd.get(), st);
  }

 private:
  std::mutex mu_;
  std::map<dev_t, bool> byDev_;
};

// A slice's last answer of the rule: the directories of one listing lie on one device but
// for mount points, so the rule is asked again only when the device changes.
class LastDirSizeAnswer {
 public:
  bool counts(DirSizeRule& rule, int dirfd, const char* name, const struct statx& st) {
    const dev_t dev = devOf(st);
    if (!known_ || dev_ != dev) {
      counts_ = rule.counts(dirfd, name, st);
      dev_ = dev;
      known_ = true;
    }
    return counts_;
  }

 private:
  bool known_ = false;  // dev_ and counts_ hold the last directory's answer
  dev_t dev_ = 0;
  bool counts_ = true;
};

struct Totals {
  uint64_t dirs = 0, files = 0, bytes = 0;
  // countSize: whether a directory's own size is added.
  void count(const struct statx& st, bool countSize = true) {
    if (S_ISDIR(st.stx_mode)) {
      ++dirs;
      if (countSize) text::addTo(bytes, st.stx_size);
      return;
    }
    text::addTo(bytes, st.stx_size);
    if (S_ISREG(st.stx_mode)) ++files;
  }
  void add(const Totals& o) {
    dirs += o.dirs;
    files += o.files;
    text::addTo(bytes, o.bytes);
  }
};

// What every walk's sums share: the root, the totals its slices add once each, and the rule of
// directory sizes.
class TotalSums {
 public:
  void add(const Totals& t) {
    dirs_.fetch_add(t.dirs, std::memory_order_relaxed);
    files_.fetch_add(t.files, std::memory_order_relaxed);
    text::addTo(bytes_, t.bytes);
  }
  // The root's own count, then everything below it.
  Totals totals() const {
    Totals t = root_;
    t.add({dirs_.load(), files_.load(), bytes_.load()});
    return t;
  }
  DirSizeRule& rule() { return rule_; }

  // The root: a failed read ends the walk; anything but a directory is all there is.
  bool root(paths::walk::WalkControl& w, const std::string& path, const struct statx* st, int e) {
    if (st == nullptr) {
      w.stop(sysError("lstat", path, e));
      return false;
    }
    rootSt_ = *st;
    if (!S_ISDIR(st->stx_mode)) root_.count(*st);
    return true;
  }
  void rootOpened(int fd, const struct statx& st) {
    rootCounts_ = rule_.counts(fd, st);
    root_.count(st, rootCounts_);
  }
  // The root's attributes, and whether its own size was added.
  const struct statx& rootStat() const { return rootSt_; }
  bool rootCounts() const { return rootCounts_; }

 private:
  std::atomic<uint64_t> dirs_{0}, files_{0}, bytes_{0};
  DirSizeRule rule_;
  Totals root_;
  struct statx rootSt_ {};
  bool rootCounts_ = true;
};

class SizeSums : public TotalSums {
 public:
  static constexpr bool kSorted = false;
  static constexpr unsigned kStatxMask = summary::kStatxMask;

  class Slice {
   public:
    Slice(SizeSums& s, const DirPath& dir) : s_(s), dir_(dir) {}
    void entry(int dirfd, const char* name, std::size_t, const struct statx& st) {
      if (!S_ISDIR(st.stx_mode)) {
        t_.count(st);
        return;
      }
      t_.count(st, last_.counts(s_.rule(), dirfd, name, st));
    }
    // Vanished after the listing: not counted.
    void gone(const char*, std::size_t) {}
    std::optional<Error> failed(const char* name, std::size_t len, int e) {
      return sysError("lstat", dir_.pathOf({name, len}), e);
    }
    void finish() { s_.add(t_); }

   private:
    SizeSums& s_;
    const DirPath& dir_;
    Totals t_;
    LastDirSizeAnswer last_;
  };
  // Vanished before it could be listed: counted as it was listed, nothing below it.
  void vanished(paths::walk::WalkControl&, const paths::walk::Place&) {}
};

// The tag of a directory in the per-account walk: not yet known, in no home and with none
// below it, above a home (its entries must be looked at by name), or in the home of account
// tag - kFirstAccount.
constexpr uint64_t kUnknown = 0, kNoAccount = 1, kAboveHome = 2, kFirstAccount = 3;

// The homes, by their path below the walk's root ("" for the root itself).
struct HomeIndex {
  std::map<std::string, std::size_t, std::less<>> home;  // path -> account
  std::map<std::string, bool, std::less<>> above;        // every proper prefix of a home
  std::vector<bool> holdsHome;  // per account: another home lies below one of its homes

  // The tag of the directory at rel whose parent has tag parent.
  uint64_t classify(std::string_view rel, uint64_t parent) const {
    if (auto it = home.find(rel); it != home.end()) return kFirstAccount + it->second;
    if (above.contains(rel)) return parent >= kFirstAccount ? parent : kAboveHome;
    return parent >= kFirstAccount ? parent : kNoAccount;
  }
  // Whether the entries of a directory with tag t must be looked at by name.
  bool byName(uint64_t t) const {
    return t == kAboveHome || (t >= kFirstAccount && holdsHome[t - kFirstAccount]);
  }
};

struct Share {
  uint64_t files = 0, bytes = 0;
  std::optional<std::pair<int64_t, uint32_t>> newest;
};

class AccountSums : public TotalSums {
 public:
  static constexpr bool kSorted = false;
  static constexpr unsigned kStatxMask = summary::kStatxMask | STATX_MTIME;

  AccountSums(const HomeIndex& index, std::size_t accounts) : index_(index), shares_(accounts) {}

  class Slice {
   public:
    Slice(AccountSums& s, const DirPath& dir) : s_(s), dir_(dir) {
      tag_ = dir.tag();
      if (tag_ == kUnknown) {
        const DirPath* p = dir.parent();
        const uint64_t parent = p != nullptr ? p->tag() : kAboveHome;
        if (p != nullptr && (parent == kNoAccount || (parent >= kFirstAccount && !s.index_.byName(parent)))) {
          tag_ = parent;
        } else {
          rel_ = dir.rel();
          haveRel_ = true;
          tag_ = s.index_.classify(rel_, parent);
        }
        dir.setTag(tag_);
      }
    }
    void entry(int dirfd, const char* name, std::size_t len, const struct statx& st) {
      uint64_t owner = tag_;
      if (!S_ISDIR(st.stx_mode)) {
        t_.count(st);
        add(owner, st, true);
        return;
      }
      // A home's own entry counts for its account.
      if (s_.index_.byName(tag_)) owner = s_.index_.classify(childRel(name, len), tag_);
      const bool counts = last_.counts(s_.rule(), dirfd, name, st);
      t_.count(st, counts);
      if (counts) add(owner, st, false);
    }
    void gone(const char*, std::size_t) {}
    std::optional<Error> failed(const char* name, std::size_t len, int e) {
      return sysError("lstat", dir_.pathOf({name, len}), e);
    }
    void finish() {
      s_.add(t_);
      if (mine_.empty()) return;
      std::lock_guard lock(s_.mu_);
      for (const auto& [account, share] : mine_) s_.merge(account, share);
    }

   private:
    std::string_view childRel(const char* name, std::size_t len) {
      if (!haveRel_) {
        rel_ = dir_.rel();
        haveRel_ = true;
      }
      child_ = rel_;
      if (!child_.empty()) child_ += '/';
      child_.append(name, len);
      return child_;
    }
    void add(uint64_t owner, const struct statx& st, bool file) {
      if (owner < kFirstAccount) return;
      const std::size_t account = owner - kFirstAccount;
      // Most slices lie in one home: the last share is found without a search.
      if (mine_.empty() || mine_.back().first != account) {
        auto it = std::find_if(mine_.begin(), mine_.end(), [&](const auto& m) { return m.first == account; });
        if (it == mine_.end()) {
          mine_.emplace_back(account, Share{});
        } else {
          std::iter_swap(it, mine_.end() - 1);
        }
      }
      Share& sh = mine_.back().second;
      text::addTo(sh.bytes, st.stx_size);
      if (!file) return;
      if (S_ISREG(st.stx_mode)) {
        ++sh.files;
        const std::pair<int64_t, uint32_t> t{st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
        if (!sh.newest || t > *sh.newest) sh.newest = t;
      }
    }

    AccountSums& s_;
    const DirPath& dir_;
    uint64_t tag_ = kUnknown;
    std::string rel_, child_;
    bool haveRel_ = false;
    Totals t_;
    std::vector<std::pair<std::size_t, Share>> mine_;
    LastDirSizeAnswer last_;
  };
  void vanished(paths::walk::WalkControl&, const paths::walk::Place&) {}

  const std::vector<Share>& shares() const { return shares_; }
  void merge(std::size_t account, const Share& s) {
    Share& to = shares_[account];
    to.files += s.files;
    text::addTo(to.bytes, s.bytes);
    if (s.newest && (!to.newest || *s.newest > *to.newest)) to.newest = s.newest;
  }

 private:
  const HomeIndex& index_;
  std::mutex mu_;
  std::vector<Share> shares_;
};

// The totals of the tree at root: the root itself, then the walk of sums below it.
template <class Sums>
Result<Totals> walkTree(const std::string& root, Sums& sums, workers::Pool& pool) {
  paths::walk::DirWalk<Sums> walk(sums, pool);
  walk.run(root);
  if (auto e = walk.error()) return fail(*e);
  return sums.totals();
}

void setAverage(summaryData& d) {
  // Without a regular file there is no average; 0 keeps the table's layout and reads plainly.
  d.AvgSize = d.NumFiles == 0 ? 0 : static_cast<double>(d.Usage.Used) / static_cast<double>(d.NumFiles);
}

// The summary's figures from the totals of a walk.
void setTotals(summaryData& d, const Totals& t) {
  d.NumDirs = t.dirs;
  d.NumFiles = t.files;
  d.TotalSize = t.bytes;
  setAverage(d);
}

}  // namespace

Result<void> Sizes(summaryData& d, const std::string& root, workers::Pool* pool) {
  SizeSums sums;
  auto totals = walkTree(root, sums, pool != nullptr ? *pool : workers::Pool::shared());
  if (!totals) return fail(totals.error());
  setTotals(d, *totals);
  return {};
}

Result<void> SizesPerAccount(summaryData& d, const std::string& root, std::vector<accountUsage>& accounts,
                             const std::vector<std::vector<std::string>>& homes, workers::Pool* pool) {
  HomeIndex index;
  index.holdsHome.assign(accounts.size(), false);
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  for (std::size_t i = 0; i < homes.size(); ++i) {
    for (const std::string& h : homes[i]) {
      std::string rel;
      if (h == root) {
        rel = "";
      } else if (h.starts_with(prefix)) {
        rel = h.substr(prefix.size());
      } else {
        continue;  // a home outside the tree is not part of this summary
      }
      index.home.emplace(rel, i);
      for (std::size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
        index.above.emplace(rel.substr(0, at), true);
      if (!rel.empty()) index.above.emplace("", true);
    }
  }
  for (const auto& [rel, account] : index.home) {
    if (index.above.contains(rel)) index.holdsHome[account] = true;
  }
  AccountSums sums(index, accounts.size());
  auto totals = walkTree(root, sums, pool != nullptr ? *pool : workers::Pool::shared());
  if (!totals) return fail(totals.error());
  setTotals(d, *totals);
  const struct statx& st = sums.rootStat();
  const bool rootCounts = sums.rootCounts();
  if (!S_ISDIR(st.stx_mode)) return {};  // a file: no homes below it
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const Share& sh = sums.shares()[i];
    accounts[i].files = sh.files;
    accounts[i].bytes = sh.bytes;
    if (auto h = index.home.find(""); h != index.home.end() && h->second == i && rootCounts)
      text::addTo(accounts[i].bytes, st.stx_size);  // the root is that account's home
    if (sh.newest)
      accounts[i].newest =
          text::Time{sh.newest->first, static_cast<int32_t>(sh.newest->second), std::nullopt};
  }
  return {};
}

Result<void> RstatsPerAccount(std::vector<accountUsage>& accounts,
                              const std::vector<std::vector<std::string>>& homes) {
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    for (const std::string& h : homes[i]) {
      UniqueFd fd(::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) {
        if (errno == ENOENT) continue;
        return fail(sysError("open", h, errno));
      }
      auto r = sysinfo::readCephRstats(fd.get(), h);
      if (!r) return fail(r.error());
      accounts[i].files += r->Files;
      text::addTo(accounts[i].bytes, r->Bytes);
      if (auto t = sysinfo::readCephRctimeSeconds(fd.get());
          t && (!accounts[i].newest || *t > accounts[i].newest->sec))
        accounts[i].newest = text::Time{*t, 0, std::nullopt};
    }
  }
  return {};
}

Result<void> Rstats(summaryData& d, const std::string& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(sysError("open", root, errno));
  if (!sysinfo::onCephFs(fd.get()))
    return fail(
        fmt::format("The root path '{}' is not on CephFS: --rstats reads the recursive statistics "
                    "only CephFS keeps.",
                    root));
  auto r = sysinfo::readCephRstats(fd.get(), root);
  if (!r) return fail(r.error());
  d.NumDirs = r->Subdirs;
  d.NumFiles = r->Files;
  d.TotalSize = r->Bytes;
  setAverage(d);
  return {};
}

}  // namespace crate_warden::ops::summary
