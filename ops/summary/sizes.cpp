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

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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

namespace crate_warden::ops {
namespace {

using paths::walk::Dir;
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
};

class SizeSums {
 public:
  static constexpr bool kSorted = false;
  static constexpr unsigned kStatxMask = ops::kStatxMask;

  class Slice {
   public:
    Slice(SizeSums& s, const Dir& dir) : s_(s), dir_(dir) {}
    void entry(int dirfd, const char* name, std::size_t, const struct statx& st) {
      if (!S_ISDIR(st.stx_mode)) {
        t_.count(st);
        return;
      }
      const dev_t dev = devOf(st);
      if (!known_ || lastDev_ != dev) {
        lastCounts_ = s_.rule_.counts(dirfd, name, st);
        lastDev_ = dev;
        known_ = true;
      }
      t_.count(st, lastCounts_);
    }
    // Vanished after the listing: not counted.
    void gone(const char*, std::size_t) {}
    std::optional<Error> failed(const char* name, std::size_t len, int e) {
      return sysError("lstat", dir_.pathOf({name, len}), e);
    }
    void finish() {
      s_.dirs_.fetch_add(t_.dirs, std::memory_order_relaxed);
      s_.files_.fetch_add(t_.files, std::memory_order_relaxed);
      text::addTo(s_.bytes_, t_.bytes);
    }

   private:
    SizeSums& s_;
    const Dir& dir_;
    Totals t_;
    bool known_ = false;  // lastDev_ and lastCounts_ hold the last directory's answer
    dev_t lastDev_ = 0;
    bool lastCounts_ = true;
  };
  // Vanished before it could be listed: counted as it was listed, nothing below it.
  void vanished(paths::walk::DirWalk<SizeSums>&, const paths::walk::Place&) {}

  Totals totals() const { return {dirs_.load(), files_.load(), bytes_.load()}; }
  DirSizeRule& rule() { return rule_; }

 private:
  std::atomic<uint64_t> dirs_{0}, files_{0}, bytes_{0};
  DirSizeRule rule_;
};

Result<Totals> sizes(const std::string& root, workers::Pool& pool) {
  struct statx st {};
  if (::statx(AT_FDCWD, root.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, &st) != 0)
    return fail(sysError("lstat", root, errno));
  Totals t;
  if (!S_ISDIR(st.stx_mode)) {
    t.count(st);
    return t;
  }
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(sysError("open", root, errno));
  SizeSums sums;
  t.count(st, sums.rule().counts(fd.get(), st));
  paths::walk::DirWalk<SizeSums> walk(sums, pool);
  walk.run(fd.get(), root);
  if (auto e = walk.error()) return fail(*e);
  const Totals below = sums.totals();
  t.dirs += below.dirs;
  t.files += below.files;
  text::addTo(t.bytes, below.bytes);
  return t;
}

void setAverage(summaryData& d) {
  // Without a regular file there is no average; 0 keeps the table's layout and reads plainly.
  d.AvgSize = d.NumFiles == 0 ? 0 : static_cast<double>(d.Usage.Used) / static_cast<double>(d.NumFiles);
}

}  // namespace

Result<void> Sizes(summaryData& d, const std::string& root, workers::Pool* pool) {
  auto totals = sizes(root, pool != nullptr ? *pool : workers::Pool::shared());
  if (!totals) return fail(totals.error());
  d.NumDirs = totals->dirs;
  d.NumFiles = totals->files;
  d.TotalSize = totals->bytes;
  setAverage(d);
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

}  // namespace crate_warden::ops
