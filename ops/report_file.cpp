// SPDX-License-Identifier: MIT
#include "ops/report_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include <array>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include "checks/deadline.hpp"
#include "lib/paths/path_helpers.hpp"
#include "lib/safefs/admin_path.hpp"
#include "lib/safefs/unique_fd.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::ops {
namespace {

using safefs::UniqueFd;

// The process's file-creation mask, read without changing it (umask(2) can only set it, and
// setting it for a moment would race with every other thread creating a file). /proc reports
// it since Linux 4.7.
mode_t fileCreationMask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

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
    if (auto ok = paths::RealPath(dir); !ok) return failAt(ReportStep::Dir, ok.error());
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

// The temporary files being written now, for removeTemporaries(): a fixed table whose slots a
// writer claims and gives back with atomic operations only, so that the deadline's thread (or
// a signal handler) can walk it whatever a writer is stopped in. A slot keeps its own
// duplicate of the directory's descriptor: the writer closes its own whenever it likes. A run
// writes at most a report and the metrics file at once; a writer that finds no free slot
// writes unregistered (and still removes its file on any failure of its own).
enum SlotState : int { kFree, kFilling, kLive, kRemoving, kSpent };
constexpr std::size_t kTemporaryNameMax = 256;  // temporaryName() makes at most 219 bytes
struct TemporarySlot {
  std::atomic<int> state{kFree};
  int dirfd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  char name[kTemporaryNameMax] = {};
};
std::array<TemporarySlot, 16> temporarySlots;

// Removes the file name in dirfd if the name still holds the inode dev/ino. Only
// async-signal-safe calls.
void removeIfSame(int dirfd, const char* name, dev_t dev, ino_t ino) {
  const int saved = errno;
  struct ::stat now {};
  if (::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == dev && now.st_ino == ino)
    ::unlinkat(dirfd, name, 0);
  errno = saved;
}

// The slot's index, or -1 when none is free (or the name does not fit).
int registerTemporary(int dirfd, const std::string& name, const struct ::stat& st) {
  if (name.size() >= kTemporaryNameMax) return -1;
  for (std::size_t i = 0; i < temporarySlots.size(); ++i) {
    TemporarySlot& slot = temporarySlots[i];
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) continue;
    slot.dirfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (slot.dirfd < 0) {
      slot.state.store(kFree, std::memory_order_release);
      return -1;
    }
    slot.dev = st.st_dev;
    slot.ino = st.st_ino;
    name.copy(slot.name, name.size());
    slot.name[name.size()] = '\0';
    slot.state.store(kLive, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

// Gives the slot back, unless removeTemporaries() took it (then it stays spent).
void unregisterTemporary(int index) {
  if (index < 0) return;
  TemporarySlot& slot = temporarySlots[static_cast<std::size_t>(index)];
  int expected = kLive;
  if (!slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) return;
  ::close(slot.dirfd);
  slot.dirfd = -1;
  slot.state.store(kFree, std::memory_order_release);
}

// The temporary file of one report: removed again unless it was renamed over the report.
// Registered for removeTemporaries() while it exists.
class Temporary {
 public:
  Temporary(int dirfd, std::string name, UniqueFd fd, const struct ::stat& st)
      : dirfd_(dirfd),
        name_(std::move(name)),
        fd_(std::move(fd)),
        st_(st),
        slot_(registerTemporary(dirfd, name_, st)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (!done_) {
      fd_.reset();
      removeIfSame(dirfd_, name_.c_str(), st_.st_dev, st_.st_ino);
    }
    unregisterTemporary(slot_);
  }

  int fd() const { return fd_.get(); }
  const struct ::stat& stat() const { return st_; }
  const std::string& name() const { return name_; }
  Result<void> close(const std::string& path) {
    // Linux releases the descriptor even when close fails (a delayed write error): no retry.
    if (::close(fd_.release()) != 0) return fail(sysError("close", path, errno));
    return {};
  }
  void keep() { done_ = true; }

 private:
  int dirfd_;
  std::string name_;
  UniqueFd fd_;
  struct ::stat st_;
  bool done_ = false;
  int slot_;
};

// The deadline removes what is being written when it strikes, without a lock: the hook is
// registered once, when the program starts, never by a writer.
const checks::DeadlineHook removeAtDeadline{[] { removeTemporaries(); }};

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
  const std::string dirPath(paths::dirName(path));
  const std::string name(paths::baseName(path));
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

  std::string tmpName;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    tmpName = temporaryName(name);
    fd.reset(::openat(dir->get(), tmpName.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd && (errno != EEXIST || attempt == 16))
      return failAt(ReportStep::Open, sysError("open", path, errno));
  }
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    ::unlinkat(dir->get(), tmpName.c_str(), 0);
    return failAt(ReportStep::Stat, sysError("stat", path, e));
  }
  Temporary tmp(dir->get(), tmpName, std::move(fd), st);

  std::optional<Error> writeError;
  auto rendered = render([&](std::string_view piece) -> Result<void> {
    if (writeError) return fail(*writeError);
    auto ok = writeAll(tmp.fd(), piece, path);
    if (!ok) writeError = ok.error();
    return ok;
  });
  if (writeError) return failAt(ReportStep::Write, *writeError);
  if (!rendered) return failAt(ReportStep::Render, rendered.error());

  const mode_t mode = options.mode ? *options.mode & 07777
                      : kept       ? kept->st_mode & 07777
                                   : options.createMode & 07777 & ~fileCreationMask();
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

void removeTemporaries() noexcept {
  for (TemporarySlot& slot : temporarySlots) {
    int expected = kLive;
    if (!slot.state.compare_exchange_strong(expected, kRemoving, std::memory_order_acquire)) continue;
    removeIfSame(slot.dirfd, slot.name, slot.dev, slot.ino);
    const int saved = errno;
    ::close(slot.dirfd);
    errno = saved;
    slot.state.store(kSpent, std::memory_order_release);
  }
}

}  // namespace crate_warden::ops
