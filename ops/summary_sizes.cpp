// SPDX-License-Identifier: MIT
// The walk behind the storage summary.
//
// It reads the tree the way the filesystem search does (every directory opened beneath the
// root's descriptor with no symbolic link in any component, listed with getdents64, every entry
// read with one statx relative to the directory without following a link), but keeps nothing
// per object: the summary needs three sums. Each pool task reads one directory (a large one is
// split into slices that reopen it), adds its counts to atomic totals once, and queues its
// subdirectories by their path relative to the root. A task holds one descriptor while it runs
// and none while it waits in the queue. The sums do not depend on the order of the tasks, so
// the entries are not sorted.
//
// Unlike the search, the summary has no use for a partial answer: the first error of any kind
// stops the walk (queued directories are dropped, running tasks stop at their next entry) and
// is returned.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/safefs/safefs.hpp"
#include "lib/safefs/unique_fd.hpp"
#include "lib/workers/workers.hpp"
#include "ops/summary.hpp"

namespace crate_warden::ops {
namespace {

using safefs::UniqueFd;

constexpr std::size_t kSlice = 2048;  // entries per task of a large directory

int statxAt(int dirfd, const char* name, struct statx& st) {
  constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  return ::statx(dirfd, name, kFlags, STATX_TYPE | STATX_MODE | STATX_SIZE, &st) == 0 ? 0 : errno;
}

class SizeWalk {
 public:
  SizeWalk(std::string root, workers::Pool& pool) : root_(std::move(root)), group_(pool) {}

  struct Totals {
    uint64_t dirs = 0, files = 0, bytes = 0;
  };
  Result<Totals> run();

 private:
  // The names of one directory, NUL-terminated one after the other.
  struct Names {
    std::vector<char> buf;
    std::vector<std::size_t> offsets;
  };

  std::string pathOf(std::string_view rel) const;
  void readDir(std::string rel);
  void readEntries(const std::string& rel, int fd, const Names& names, std::size_t begin, std::size_t end);
  void stop(Error e);
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  std::string root_;
  UniqueFd rootFd_;
  std::atomic<uint64_t> dirs_{0}, files_{0}, bytes_{0};
  std::atomic<bool> stopped_{false};
  std::mutex errMu_;
  std::optional<Error> error_;
  workers::TaskGroup group_;  // last: destroyed first, waiting for the tasks that use the rest
};

std::string SizeWalk::pathOf(std::string_view rel) const {
  if (rel.empty()) return root_;
  std::string p = root_;
  if (!p.ends_with('/')) p += '/';
  p += rel;
  return p;
}

void SizeWalk::stop(Error e) {
  std::lock_guard lock(errMu_);
  if (!error_) error_ = std::move(e);
  stopped_.store(true, std::memory_order_relaxed);
}

void SizeWalk::readDir(std::string rel) {
  if (stopped()) return;
  // Beneath the root, no link in any component; a path longer than PATH_MAX opens in pieces.
  auto opened = safefs::openBeneath(rootFd_.get(), rel, O_RDONLY | O_DIRECTORY);
  if (!opened) return stop(sysError("open", pathOf(rel), opened.error().errnum()));
  const int fd = opened->get();

  auto names = std::make_shared<Names>();
  alignas(8) char buf[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return stop(sysError("readdirent", pathOf(rel), errno));
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      names->offsets.push_back(names->buf.size());
      names->buf.insert(names->buf.end(), nm, nm + std::strlen(nm) + 1);
    }
  }

  const std::size_t n = names->offsets.size();
  for (std::size_t begin = kSlice; begin < n && !stopped(); begin += kSlice) {
    group_.run([this, rel, names, begin, end = std::min(n, begin + kSlice)] {
      if (stopped()) return;
      auto again = safefs::openBeneath(rootFd_.get(), rel, O_PATH | O_DIRECTORY);
      if (!again) return stop(sysError("open", pathOf(rel), again.error().errnum()));
      readEntries(rel, again->get(), *names, begin, end);
    });
  }
  readEntries(rel, fd, *names, 0, std::min(n, kSlice));
}

void SizeWalk::readEntries(const std::string& rel, int fd, const Names& names, std::size_t begin,
                           std::size_t end) {
  Totals t;
  std::vector<std::string> subdirs;
  for (std::size_t i = begin; i < end && !stopped(); ++i) {
    const char* name = names.buf.data() + names.offsets[i];
    struct statx st {};
    if (int e = statxAt(fd, name, st); e != 0) {
      stop(sysError("lstat", pathOf(rel.empty() ? std::string(name) : rel + '/' + name), e));
      break;
    }
    t.bytes += st.stx_size;
    if (S_ISDIR(st.stx_mode)) {
      ++t.dirs;
      subdirs.push_back(rel.empty() ? std::string(name) : rel + '/' + name);
    } else if (S_ISREG(st.stx_mode)) {
      ++t.files;
    }
  }
  dirs_.fetch_add(t.dirs, std::memory_order_relaxed);
  files_.fetch_add(t.files, std::memory_order_relaxed);
  bytes_.fetch_add(t.bytes, std::memory_order_relaxed);
  if (stopped()) return;
  for (auto& sub : subdirs) {
    group_.run([this, sub = std::move(sub)]() mutable { readDir(std::move(sub)); });
  }
}

Result<SizeWalk::Totals> SizeWalk::run() {
  struct statx st {};
  if (int e = statxAt(AT_FDCWD, root_.c_str(), st); e != 0) return fail(sysError("lstat", root_, e));
  Totals t;
  t.bytes = st.stx_size;
  t.files = S_ISREG(st.stx_mode) ? 1 : 0;
  if (S_ISDIR(st.stx_mode)) {
    t.dirs = 1;
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", root_, errno));
    rootFd_.reset(fd);
    readDir("");
    group_.wait();
  }
  std::lock_guard lock(errMu_);
  if (error_) return fail(*error_);
  t.dirs += dirs_.load();
  t.files += files_.load();
  t.bytes += bytes_.load();
  return t;
}

}  // namespace

Result<void> Sizes(summaryData& d, const std::string& root, workers::Pool* pool) {
  SizeWalk walk(root, pool != nullptr ? *pool : workers::Pool::shared());
  auto totals = walk.run();
  if (!totals) return fail(totals.error());
  d.NumDirs = totals->dirs;
  d.NumFiles = totals->files;
  d.TotalSize = totals->bytes;
  // Without a regular file there is no average; 0 keeps the table's layout and reads plainly.
  d.AvgSize = d.NumFiles == 0 ? 0 : static_cast<double>(d.Usage.Used) / static_cast<double>(d.NumFiles);
  return {};
}

}  // namespace crate_warden::ops
