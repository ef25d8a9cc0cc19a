// SPDX-License-Identifier: MIT
#include "tests/support/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace crate_warden::test {

namespace {

// Creates, fills, reads and removes files and directories for tests. Setup and file helpers end
// the process through die, which prints errno and so must run before another call changes it.
// Removal instead reports through its return value, and the destructor only prints a message.
// removeTree starts removeAt, which works relative to an open parent directory and recurses depth
// first, clearing flags on the way down.
[[noreturn]] void die(std::string_view what, const std::string& path) {
  fmt::print(stderr, "test support: {} {}: {}\n", what, path, std::strerror(errno));
  std::abort();
}

// Only regular files and directories are opened: opening a device or FIFO could block or
// have side effects, and neither can carry these flags on the filesystems tests use.
void clearBlockingFlags(int parentFd, const char* name, mode_t mode) {
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return;
  // The entry may have changed since its mode was read: O_NOFOLLOW refuses a symlink and
  // O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = ::openat(parentFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Failures stay silent here; if a flag still blocks removal, unlinkat in removeAt fails.
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

bool removeAt(int parentFd, const char* name) {
  struct stat st;
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // Must come before the recursion, since a flagged directory would refuse to give up its
  // children.
  clearBlockingFlags(parentFd, name, st.st_mode);
  bool ok = true;
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // On success the stream owns fd and closedir closes it; only a failed fdopendir leaves it to
    // us.
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    while (dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      // The recursive call stands left of &&, so one failure does not skip the remaining siblings.
      ok = removeAt(::dirfd(dir), e->d_name) && ok;
    }
    ::closedir(dir);
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && ok;
  }
  return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
}

}  // namespace

bool removeTree(const std::string& path) { return removeAt(AT_FDCWD, path.c_str()); }

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so tmpl then holds the
  // real name.
  std::string tmpl = fmt::format("{}/{}.XXXXXX", base && *base ? base : "/tmp", prefix);
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp", tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (!removeTree(path_)) fmt::print(stderr, "test support: could not remove all of {}\n", path_);
}

std::string TempDir::operator/(std::string_view rel) const { return fmt::format("{}/{}", path_, rel); }

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) die("open", path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero progress counts as failure, or the loop could spin forever.
    if (n <= 0) die("write", path);
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) die("fchmod", path);  // the umask must not change what a test asked for
  if (::close(fd) != 0) die("close", path);
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read", path);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void makeDirs(const std::string& path, mode_t mode) {
  // For "/a/b" this makes "/a" at pos 2 and "/a/b" at pos 4; starting at 1 skips the root.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) die("mkdir", prefix);
  }
  struct stat st;
  // EEXIST is also what mkdir gives for a regular file, so the final path is checked.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) die("not a directory:", path);
}

}  // namespace crate_warden::test
