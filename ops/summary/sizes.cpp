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
#include "ops/summary/sizes.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "lib/paths/dir_walk.hpp"
#include "lib/safefs/unique_fd.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::ops {
namespace {

using paths::walk::Dir;
using safefs::UniqueFd;

constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_SIZE;

struct Totals {
  uint64_t dirs = 0, files = 0, bytes = 0;
  void count(const struct statx& st) {
    bytes += st.stx_size;
    if (S_ISDIR(st.stx_mode)) {
      ++dirs;
    } else if (S_ISREG(st.stx_mode)) {
      ++files;
    }
  }
};

class SizeSums {
 public:
  static constexpr bool kSorted = false;
  static constexpr unsigned kStatxMask = ops::kStatxMask;

  class Slice {
   public:
    Slice(SizeSums& s, const Dir& dir) : s_(s), dir_(dir) {}
    void entry(int, const char*, std::size_t, const struct statx& st) { t_.count(st); }
    // Vanished after the listing: not counted.
    void gone(const char*, std::size_t) {}
    std::optional<Error> failed(const char* name, std::size_t len, int e) {
      return sysError("lstat", dir_.pathOf({name, len}), e);
    }
    void finish() {
      s_.dirs_.fetch_add(t_.dirs, std::memory_order_relaxed);
      s_.files_.fetch_add(t_.files, std::memory_order_relaxed);
      s_.bytes_.fetch_add(t_.bytes, std::memory_order_relaxed);
    }

   private:
    SizeSums& s_;
    const Dir& dir_;
    Totals t_;
  };
  // Vanished before it could be listed: counted as it was listed, nothing below it.
  void vanished(paths::walk::DirWalk<SizeSums>&, const paths::walk::Place&) {}

  Totals totals() const { return {dirs_.load(), files_.load(), bytes_.load()}; }

 private:
  std::atomic<uint64_t> dirs_{0}, files_{0}, bytes_{0};
};

Result<Totals> sizes(const std::string& root, workers::Pool& pool) {
  struct statx st {};
  if (::statx(AT_FDCWD, root.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, &st) != 0)
    return fail(sysError("lstat", root, errno));
  Totals t;
  t.count(st);
  if (!S_ISDIR(st.stx_mode)) return t;
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(sysError("open", root, errno));
  SizeSums sums;
  paths::walk::DirWalk<SizeSums> walk(sums, pool);
  walk.run(fd.get(), root);
  if (auto e = walk.error()) return fail(*e);
  const Totals below = sums.totals();
  t.dirs += below.dirs;
  t.files += below.files;
  t.bytes += below.bytes;
  return t;
}

}  // namespace

Result<void> Sizes(summaryData& d, const std::string& root, workers::Pool* pool) {
  auto totals = sizes(root, pool != nullptr ? *pool : workers::Pool::shared());
  if (!totals) return fail(totals.error());
  d.NumDirs = totals->dirs;
  d.NumFiles = totals->files;
  d.TotalSize = totals->bytes;
  // Without a regular file there is no average; 0 keeps the table's layout and reads plainly.
  d.AvgSize = d.NumFiles == 0 ? 0 : static_cast<double>(d.Usage.Used) / static_cast<double>(d.NumFiles);
  return {};
}

}  // namespace crate_warden::ops
