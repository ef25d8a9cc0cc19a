// SPDX-License-Identifier: MIT
#include "ops/report_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include "run/deadline.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/safefs/admin_path.hpp"
#include "lib/sysinfo/procfs.hpp"
#include "lib/sysinfo/unique_fd.hpp"
#include "lib/text/text.hpp"
#include "run/deadline.hpp"

namespace crate_warden::ops {
namespace {

using sysinfo::UniqueFd;

// A name for the temporary file beside the report: hidden, recognisably the report's, unique.
std::string temporaryName(std::string_view name) {
  static std::atomic<uint64_t> counter{0};
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(std::time(nullptr));
  }
  r ^= counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ull;
  return fmt::format(".{}.{:016x}", name.substr(0, 200), r);
}

int retryEintr(auto call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::unexpected<ReportError> failAt(ReportStep step, Error e, uid_t uid = static_cast<uid_t>(-1),
                                    gid_t gid = static_cast<gid_t>(-1)) {
  return std::unexpected(ReportError{step, std::move(e), uid, gid});
}

// The report directory, created with its parents, resolved from "/" by the rules of the
// administrator's paths, its mode and owner set through the descriptor.
std::expected<UniqueFd, ReportError> openReportDir(const std::string& given, const ReportWriteOptions& o) {
  std::string dir = given;
  if (!dir.starts_with('/')) {
    if (auto ok = path_helpers::RealPath(dir); !ok) return failAt(ReportStep::Dir, ok.error());
  }
  auto held = safefs::openAdminDir(dir, {.createMode = o.dirCreateMode});
  if (!held) return failAt(ReportStep::Dir, held.error());
  UniqueFd fd = std::move(held->fd);
  if (o.dirMode && ::fchmod(fd.get(), *o.dirMode & 07777) != 0)
    return failAt(ReportStep::DirChmod, sysError("chmod", given, errno));
  if (o.dirUid || o.dirGid) {
    const uid_t uid = o.dirUid.value_or(static_cast<uid_t>(-1));
    const gid_t gid = o.dirGid.value_or(static_cast<gid_t>(-1));
    if (retryEintr([&] { return ::fchown(fd.get(), uid, gid); }) != 0)
      return failAt(ReportStep::DirChown, sysError("chown", given, errno), uid, gid);
  }
  return fd;
}

// A temporary file could be made in an append-only directory but neither renamed over the
// report nor removed again: such a directory is refused before anything is written in it.
// A filesystem without inode flags has no append-only directories.
bool appendOnly(int dirfd) {
  int flags = 0;
  return ::ioctl(dirfd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// The temporary file of one report: removed again unless it was renamed over the report, also
// when the run reaches its deadline while the report is being written. The deadline's hook runs
// in another thread and takes no lock: the state says whether the file exists yet. A hook that
// comes before the file is created forbids the creation; one that comes during it waits for it.
class Temporary {
 public:
  explicit Temporary(int dirfd) : dirfd_(dirfd) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (state_.load() == kCreated) discard();
  }

  // Creates the file under a new name; errno set on failure (ECANCELED past the deadline).
  bool create(std::string_view reportName) {
    for (int attempt = 0;; ++attempt) {
      int idle = kIdle;
      name_ = temporaryName(reportName);
      if (!state_.compare_exchange_strong(idle, kCreating)) {
        errno = ECANCELED;
        return false;
      }
      fd_.reset(::openat(dirfd_, name_.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
      const int e = errno;
      if (fd_ && ::fstat(fd_.get(), &st_) == 0) {
        state_.store(kCreated);
        return true;
      }
      if (fd_) {
        const int statErr = errno;
        ::unlinkat(dirfd_, name_.c_str(), 0);
        fd_.reset();
        state_.store(kIdle);
        errno = statErr;
        statFailed_ = true;
        return false;
      }
      state_.store(kIdle);
      errno = e;
      if (e != EEXIST || attempt == 16) return false;
    }
  }
  bool statFailed() const { return statFailed_; }

  int fd() const { return fd_.get(); }
  const struct ::stat& stat() const { return st_; }
  const std::string& name() const { return name_; }
  Result<void> close(const std::string& path) {
    // Linux releases the descriptor even when close fails (a delayed write error): no retry.
    if (::close(fd_.release()) != 0) return fail(sysError("close", path, errno));
    return {};
  }
  void keep() { state_.store(kKept); }

 private:
  enum : int { kIdle, kCreating, kCreated, kKept, kForbidden };

  void discard() {
    fd_.reset();
    removeName();
  }

  // Removes the file by its name in the directory, if the name still holds it. The deadline's
  // hook calls it from its thread, so it leaves the descriptor alone.
  void removeName() const {
    const int saved = errno;
    struct ::stat now {};
    if (::fstatat(dirfd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st_.st_dev &&
        now.st_ino == st_.st_ino) {
      ::unlinkat(dirfd_, name_.c_str(), 0);
    }
    errno = saved;
  }

  void atDeadline() {
    for (;;) {
      int s = state_.load();
      if (s == kIdle && state_.compare_exchange_strong(s, kForbidden)) return;
      if (s == kCreated) {
        removeName();
        return;
      }
      if (s != kCreating && s != kIdle) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int dirfd_;
  std::string name_;
  UniqueFd fd_;
  struct ::stat st_ {};
  bool statFailed_ = false;
  std::atomic<int> state_{kIdle};
  run::DeadlineHook atDeadline_{[this] { atDeadline(); }};
};

// The run reached its deadline: no report write starts or goes on (the metrics file, written as
// part of the end, excepted).
Error stoppedError(const std::string& path) { return sysError("write", path, ECANCELED); }

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    if (n == 0) return fail(sysError("write", path, ENOSPC));  // no progress: the disk is full
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, ReportError> writeReportFile(const std::string& path, const ReportRenderer& render,
                                                 const ReportWriteOptions& options) {
  const std::string dirPath(path_helpers::dirName(path));
  const std::string name(path_helpers::baseName(path));
  auto dir = openReportDir(dirPath, options);
  if (!dir) return std::unexpected(std::move(dir.error()));

  // What is at the name now: a directory stays in the way, a regular file may lend its mode and
  // owner, anything else (a link above all) is replaced without being looked through.
  std::optional<struct ::stat> kept;
  {
    struct ::stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return failAt(ReportStep::Open, sysError("open", path, EISDIR));
      if (options.regularOnly && !S_ISREG(st.st_mode))
        return failAt(ReportStep::Open,
                      Error(fmt::format("open {}: not a regular file", text::shortPath(path)), EEXIST));
      if (options.keepExisting && S_ISREG(st.st_mode)) kept = st;
    } else if (errno != ENOENT) {
      return failAt(ReportStep::Stat, sysError("stat", path, errno));
    }
  }

  if (appendOnly(dir->get()))
    return failAt(ReportStep::Open,
                  Error(fmt::format("open {}: the directory is append-only", text::shortPath(path)), EPERM));

  Temporary tmp(dir->get());
  const bool mayStop = !options.atEnd;
  if (mayStop && run::stopped()) return failAt(ReportStep::Open, stoppedError(path));
  if (!tmp.create(name)) {
    if (tmp.statFailed()) return failAt(ReportStep::Stat, sysError("stat", path, errno));
    return failAt(ReportStep::Open, sysError("open", path, errno));
  }
  const struct ::stat& st = tmp.stat();

  std::optional<Error> writeError;
  auto rendered = render([&](std::string_view piece) -> Result<void> {
    if (writeError) return fail(*writeError);
    if (mayStop && run::stopped()) writeError = stoppedError(path);
    if (writeError) return fail(*writeError);
    auto ok = writeAll(tmp.fd(), piece, path);
    if (!ok) writeError = ok.error();
    return ok;
  });
  if (writeError) return failAt(ReportStep::Write, *writeError);
  if (!rendered) return failAt(ReportStep::Render, rendered.error());

  const mode_t mode = options.mode ? *options.mode & 07777
                      : kept       ? kept->st_mode & 07777
                                   : options.createMode & 07777 & ~sysinfo::fileCreationMask();
  if (::fchmod(tmp.fd(), mode) != 0) return failAt(ReportStep::Chmod, sysError("chmod", path, errno));
  const uid_t uid = options.uid.value_or(kept ? kept->st_uid : st.st_uid);
  const gid_t gid = options.gid.value_or(kept ? kept->st_gid : st.st_gid);
  if (options.uid || options.gid || uid != st.st_uid || gid != st.st_gid) {
    if (retryEintr([&] { return ::fchown(tmp.fd(), uid, gid); }) != 0)
      return failAt(ReportStep::Chown, sysError("chown", path, errno), uid, gid);
  }
  // On disk before it takes the name, so that a crash leaves the old report or the whole new one.
  if (::fdatasync(tmp.fd()) != 0) return failAt(ReportStep::Write, sysError("write", path, errno));
  if (auto ok = tmp.close(path); !ok) return failAt(ReportStep::Write, ok.error());
  if (mayStop && run::stopped()) return failAt(ReportStep::Write, stoppedError(path));
  if (::renameat(dir->get(), tmp.name().c_str(), dir->get(), name.c_str()) != 0)
    return failAt(ReportStep::Write, sysError("rename", path, errno));
  tmp.keep();
  // The new name on disk too; a failure here undoes nothing and is no failure of the report.
  if (::fsync(dir->get()) != 0) errno = 0;
  return {};
}

std::expected<void, ReportError> writeReportFile(const std::string& path, std::string_view data,
                                                 const ReportWriteOptions& options) {
  return writeReportFile(
      path, [data](const ReportSink& sink) { return sink(data); }, options);
}

}  // namespace crate_warden::ops
