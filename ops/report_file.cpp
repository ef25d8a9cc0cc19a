// SPDX-License-Identifier: MIT
#include "ops/report_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace crate_warden::ops {
namespace {

bool isDirectory(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory part of path: "" when it has none, "/" for a file in the root.
std::string_view parentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? std::string_view("/") : dir;
}

}  // namespace

Result<void> makeDirs(std::string_view dir, mode_t mode) {
  std::string d(dir);
  struct ::stat st {};
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", d, ENOTDIR));
  }
  std::string_view parent = parentOf(dir);
  if (!parent.empty() && parent != dir) {
    if (auto ok = makeDirs(parent, mode); !ok) return ok;
  }
  if (::mkdir(d.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else, or "x/." after x was made: what counts is a directory.
    if (isDirectory(d)) return {};
    return fail(sysError("mkdir", d, e));
  }
  return {};
}

Result<ReportFile> ReportFile::create(std::string path, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY;
  // First as a new file, so that a failed write knows whether the file is ours to remove.
  bool created = true;
  int fd = ::open(path.c_str(), kFlags | O_EXCL, mode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), kFlags, mode);
  }
  if (fd < 0) return fail(sysError("open", path, errno));
  ReportFile file(fd, std::move(path), created);
  struct ::stat st {};
  if (::fstat(fd, &st) == 0) {
    file.dev_ = st.st_dev;
    file.ino_ = st.st_ino;
  }
  return file;
}

ReportFile::ReportFile(ReportFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      created_(o.created_),
      dev_(o.dev_),
      ino_(o.ino_) {}

ReportFile& ReportFile::operator=(ReportFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    created_ = o.created_;
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

void ReportFile::discard() {
  int saved = errno;
  if (fd_ >= 0) {
    (void)::ftruncate(fd_, 0);
  } else if (!created_) {
    (void)::truncate(path_.c_str(), 0);
  }
  struct ::stat st {};
  if (created_ && ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    (void)::unlink(path_.c_str());
  }
  errno = saved;
}

ReportFile::~ReportFile() {
  if (fd_ >= 0) {
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
}

Result<void> ReportFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = sysError("write", path_, errno);
      discard();
      return fail(std::move(e));
    }
    if (n == 0) {
      discard();
      return fail(sysError("write", path_, ENOSPC));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<struct ::stat> ReportFile::stat() const {
  struct ::stat st {};
  if (::fstat(fd_, &st) != 0) return fail(sysError("stat", path_, errno));
  return st;
}

Result<void> ReportFile::chmod(mode_t mode) {
  if (::fchmod(fd_, mode & 07777) != 0) return fail(sysError("chmod", path_, errno));
  return {};
}

Result<void> ReportFile::chown(uid_t uid, gid_t gid) {
  int rc;
  do {
    rc = ::fchown(fd_, uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(sysError("chown", path_, errno));
  return {};
}

Result<void> ReportFile::close() {
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0) {
    auto e = sysError("close", path_, errno);
    discard();
    return fail(std::move(e));
  }
  return {};
}

namespace {

// A descriptor of the object at path (links followed) through which fchmod and fchown work
// on a directory as on a file: O_RDONLY needs no write permission, O_NONBLOCK keeps a FIFO
// from blocking the open.
Result<int> openForAttrs(const std::string& path, std::string_view op) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(op, path, errno));
  return fd;
}

}  // namespace

Result<void> chmodPath(const std::string& path, mode_t mode) {
  auto fd = openForAttrs(path, "chmod");
  if (!fd) return fail(fd.error());
  int rc = ::fchmod(*fd, mode & 07777);
  int e = errno;
  ::close(*fd);
  if (rc != 0) return fail(sysError("chmod", path, e));
  return {};
}

Result<void> chownPath(const std::string& path, uid_t uid, gid_t gid) {
  auto fd = openForAttrs(path, "chown");
  if (!fd) return fail(fd.error());
  int rc;
  do {
    rc = ::fchown(*fd, uid, gid);
  } while (rc != 0 && errno == EINTR);
  int e = errno;
  ::close(*fd);
  if (rc != 0) return fail(sysError("chown", path, e));
  return {};
}

std::expected<void, ReportError> writeReportFile(const std::string& path, std::string_view data,
                                                 const ReportWriteOptions& options) {
  return writeReportFile(path, std::span<const std::string_view>(&data, 1), options);
}

std::expected<void, ReportError> writeReportFile(const std::string& path,
                                                 std::span<const std::string_view> pieces,
                                                 const ReportWriteOptions& options) {
  auto failAt = [](ReportStep step, Error e) { return std::unexpected(ReportError{step, std::move(e)}); };
  if (options.parentMode) {
    std::string_view parent = parentOf(path);
    if (!parent.empty()) {
      if (auto ok = makeDirs(parent, *options.parentMode); !ok)
        return failAt(ReportStep::Parents, ok.error());
    }
  }
  auto file = ReportFile::create(path, options.createMode);
  if (!file) return failAt(ReportStep::Write, file.error());
  for (std::string_view data : pieces) {
    if (auto ok = file->write(data); !ok) return failAt(ReportStep::Write, ok.error());
  }
  if (options.mode) {
    if (auto ok = file->chmod(*options.mode); !ok) return failAt(ReportStep::Chmod, ok.error());
  }
  if (options.uid || options.gid) {
    auto ok = file->chown(options.uid.value_or(static_cast<uid_t>(-1)),
                          options.gid.value_or(static_cast<gid_t>(-1)));
    if (!ok) return failAt(ReportStep::Chown, ok.error());
  }
  if (auto ok = file->close(); !ok) return failAt(ReportStep::Write, ok.error());
  return {};
}

}  // namespace crate_warden::ops
