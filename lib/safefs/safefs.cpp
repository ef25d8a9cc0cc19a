// SPDX-License-Identifier: MIT
#include "lib/safefs/safefs.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/fsutils/fs_attrs.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/sysinfo/procfs.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::safefs {
namespace {

using path_helpers::joinPath;
using sysinfo::UniqueFd;

// fchmodat2 (Linux 6.6) changes the mode of an O_PATH descriptor with AT_EMPTY_PATH; older
// headers do not name it. Syscall numbers from 424 on are the same on every architecture.
constexpr long kSysFchmodat2 = 452;

// A busy tree can make openat2 give EAGAIN (a rename raced with the lookup); after a few
// tries the component walk is just as safe.
constexpr int kOpenat2Tries = 4;

// What an identity is made of (size and modification time: a file's shape).
constexpr unsigned kIdentityMask = STATX_TYPE | STATX_INO | STATX_BTIME | STATX_SIZE | STATX_MTIME;

// statfs's f_type of every FUSE filesystem.
constexpr uint64_t kFuseSuperMagic = 0x65735546;

std::atomic<bool> openat2Missing{false};

// perm is the mode of a file that O_CREAT in flags creates; 0 without O_CREAT.
Result<UniqueFd> openComponentWise(int dirfd, std::string_view rel, int flags, mode_t perm = 0) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part == "..") return fail(sysError("open", rel, EXDEV));
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) {
    // The directory itself: reopen "." with the wanted flags.
    int fd = ::openat(dirfd, ".", flags | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", rel, errno));
    return UniqueFd(fd);
  }
  UniqueFd cur;
  int at = dirfd;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    std::string name(parts[i]);
    int f = last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = last ? ::openat(at, name.c_str(), f, perm) : ::openat(at, name.c_str(), f);
    if (fd < 0) {
      int e = errno;
      // O_PATH|O_NOFOLLOW|O_DIRECTORY on a link says ENOTDIR; name it as the link it is.
      if (e == ENOTDIR) {
        struct ::stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
      }
      return fail(sysError("open", rel, e));
    }
    cur.reset(fd);
    at = fd;
  }
  return cur;
}

// One openat2 (or component walk) of a relative path short enough for the kernel.
Result<UniqueFd> openPiece(int dirfd, std::string_view rel, int flags, ResolveMode mode, mode_t perm = 0) {
  if (mode == ResolveMode::Auto && !openat2Missing.load(std::memory_order_relaxed)) {
    std::string target = rel.empty() ? std::string(".") : std::string(rel);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    if (flags & O_CREAT) how.mode = perm;  // the kernel refuses a mode without O_CREAT
    for (int i = 0; i < kOpenat2Tries; ++i) {
      long fd = ::syscall(SYS_openat2, dirfd, target.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      int e = errno;
      if (e == EAGAIN || e == EINTR) continue;
      if (e == ENOSYS) {
        openat2Missing.store(true, std::memory_order_relaxed);
        break;
      }
      return fail(sysError("open", rel, e));
    }
  }
  return openComponentWise(dirfd, rel, flags, perm);
}

}  // namespace

Result<UniqueFd> openBeneath(int dirfd, std::string_view rel, int flags, ResolveMode mode) {
  // The kernel refuses a path of PATH_MAX bytes or more, but a customer can build a deeper chain
  // without ever naming it (create short, then move it beneath a long name). A long path is
  // resolved in pieces that fit, each one beneath the directory that the previous one opened,
  // so no depth makes a directory unreachable.
  UniqueFd piece;
  int at = dirfd;
  std::string_view rest = rel;
  while (rest.size() >= static_cast<std::size_t>(PATH_MAX)) {
    std::size_t cut = rest.rfind('/', PATH_MAX - 1);
    // No component is longer than NAME_MAX, so a cut exists; without one the name is invalid.
    if (cut == std::string_view::npos || cut == 0) return fail(sysError("open", rel, ENAMETOOLONG));
    auto fd = openPiece(at, rest.substr(0, cut), O_PATH | O_DIRECTORY, mode);
    if (!fd) return fail(sysError("open", rel, fd.error().errnum()));
    piece = std::move(*fd);
    at = piece.get();
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  if (at == dirfd) return openPiece(dirfd, rel, flags, mode);
  auto fd = openPiece(at, rest, flags, mode);
  if (!fd) return fail(sysError("open", rel, fd.error().errnum()));
  return fd;
}

Result<UniqueFd> createBeneath(int dirfd, std::string_view rel, int flags, mode_t perm, ResolveMode mode) {
  if (rel.size() >= static_cast<std::size_t>(PATH_MAX)) return fail(sysError("open", rel, ENAMETOOLONG));
  return openPiece(dirfd, rel, flags | O_CREAT, mode, perm);
}

Identity identityOf(const struct statx& st) {
  Identity id{static_cast<uint32_t>(st.stx_mode & S_IFMT),
              (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor,
              st.stx_ino,
              {},
              {}};
  if (st.stx_mask & STATX_BTIME) id.birth.emplace(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
  if (id.type == S_IFREG && (st.stx_mask & (STATX_SIZE | STATX_MTIME)) == (STATX_SIZE | STATX_MTIME))
    id.shape = shapeOf(st.stx_size, st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  return id;
}

uint64_t shapeOf(uint64_t size, int64_t mtimeSec, uint32_t mtimeNsec) {
  // A mix of the three (splitmix64 steps): equal inputs give equal shapes; a customer who wants
  // an equal shape can simply give a file the same size and time (see sameObject).
  auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  uint64_t h = mix(size + 0x9e3779b97f4a7c15ULL);
  h = mix(h ^ static_cast<uint64_t>(mtimeSec));
  return mix(h ^ mtimeNsec);
}

bool sameObject(const Identity& seen, const Identity& now, bool renumbers) {
  if (seen == now) return true;
  if (!renumbers || seen.type != now.type || seen.dev != now.dev) return false;
  if (seen.birth && now.birth && *seen.birth != *now.birth) return false;
  if (seen.type != S_IFREG) return true;
  // A file's number is no identity here: its shape (or birth time) must say it is the same.
  if (seen.shape && now.shape) return *seen.shape == *now.shape;
  return seen.birth && now.birth;
}

bool inodesMayRenumber(int dirfd) {
  struct statfs fs {};
  return ::fstatfs(dirfd, &fs) == 0 && static_cast<uint64_t>(fs.f_type) == kFuseSuperMagic;
}

bool sameObjectIn(int fd, const Identity& seen, const Identity& now) {
  // The filesystem is asked only when the numbers differ: on stable ones they never do for
  // the same object.
  return sameObject(seen, now, now.ino != seen.ino && inodesMayRenumber(fd));
}

Result<Identity> identityAt(int dirfd, const char* name) {
  struct statx st {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, name, flags, kIdentityMask, &st) != 0) {
    return fail(sysError("lstat", name, errno));
  }
  return identityOf(st);
}

// ---- Root, Dir, ParentCache --------------------------------------------------------------

Result<Root> Root::open(std::string path, ResolveMode mode) {
  // The canonical form the search gives its root: the paths of its results then begin with
  // exactly this text, however the administrator wrote the root ("/srv//tree/", "~/tree").
  if (auto r = path_helpers::RealPath(path); !r) return fail(r.error());
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  return Root(std::make_shared<UniqueFd>(fd), std::move(path), mode);
}

Result<std::pair<std::string_view, std::string_view>> Root::split(std::string_view path) const {
  std::string_view rest;
  if (path_ == "/" && path.starts_with('/')) {
    rest = path.substr(1);
  } else if (path.size() > path_.size() + 1 && path.starts_with(path_) && path[path_.size()] == '/') {
    rest = path.substr(path_.size() + 1);
  } else {
    return fail(sysError("open", path, EXDEV));
  }
  std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::pair<std::string_view, std::string_view>("", rest);
  return std::pair(rest.substr(0, slash), rest.substr(slash + 1));
}

Result<Dir> Root::openDir(std::string_view rel) const {
  auto fd = openBeneath(fd_->get(), rel, O_PATH | O_DIRECTORY, mode_);
  if (!fd) return fail(sysError("open", joinPath(path_, rel), fd.error().errnum()));
  return Dir(std::make_shared<UniqueFd>(std::move(*fd)), joinPath(path_, rel));
}

Result<Dir> Root::openDirBelow(const Dir& base, std::string_view rel, std::size_t baseLen) const {
  auto fd = openBeneath(base.fd(), rel.substr(baseLen == 0 ? 0 : baseLen + 1), O_PATH | O_DIRECTORY, mode_);
  if (!fd) return fail(sysError("open", joinPath(path_, rel), fd.error().errnum()));
  return Dir(std::make_shared<UniqueFd>(std::move(*fd)), joinPath(path_, rel));
}

Result<Dir> ParentCache::get(std::string_view rel) {
  if (dir_ && rel_ == rel) return *dir_;
  const bool under =
      dir_ && rel.size() > rel_.size() && rel.starts_with(rel_) && (rel_.empty() || rel[rel_.size()] == '/');
  auto dir = under ? root_.openDirBelow(*dir_, rel, rel_.size()) : root_.openDir(rel);
  dir_.reset();
  if (!dir) return fail(dir.error());
  rel_.assign(rel);  // into the storage of the one before: a deep chain's are long
  dir_ = std::move(*dir);
  return *dir_;
}

Result<Object> ParentCache::pin(std::string_view path, const Identity& expected) {
  auto parts = root_.split(path);
  if (!parts) return fail(parts.error());
  auto dir = get(parts->first);
  if (!dir) return fail(dir.error());
  return dir->pin(parts->second, expected);
}

Result<void> Dir::withFlagsFd(std::string_view name, const Identity& expected,
                              const std::function<Result<void>(int fd)>& fn) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(sysError("open", joinPath(*path_, name), EXDEV));
  }
  if (expected.type != S_IFREG && expected.type != S_IFDIR) return fail(errnoMessage(ENOTTY), ENOTTY);
  const std::string n(name);
  auto changed = [&] {
    return Error(fmt::format("{}: changed during processing", text::shortPath(joinPath(*path_, name))),
                 ESTALE);
  };
  // O_DIRECTORY fails with ENOTDIR before anything but a directory is opened, and O_NOFOLLOW
  // with ELOOP on a link: either means the name no longer leads to what the walk saw. A regular
  // file has no such flag, so it is only reached with O_PATH (see Object::withFlagsFd).
  const bool dir = expected.type == S_IFDIR;
  int fd = ::openat(fd_->get(), n.c_str(),
                    dir ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                        : O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (vanishOf(errno) == Vanish::Replaced) return fail(changed());
    return fail(sysError("open", joinPath(*path_, name), errno));
  }
  UniqueFd owned(fd);
  auto id = identityAt(fd, "");
  if (!id) return fail(sysError("fstat", joinPath(*path_, name), id.error().errnum()));
  if (!sameObjectIn(fd_->get(), expected, *id)) return fail(changed());
  if (dir) return fn(fd);
  std::string proc = sysinfo::descriptorPath(fd);
  int readable = ::open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (readable < 0) return fail(sysError("open", joinPath(*path_, name), errno));
  UniqueFd ownedReadable(readable);
  return fn(readable);
}

Result<struct statx> Dir::stat() const {
  struct statx st {};
  if (::statx(fd_->get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kIdentityMask, &st) != 0) {
    return fail(sysError("fstat", *path_, errno));
  }
  return st;
}

Result<void> Dir::withOwnFlagsFd(const std::function<Result<void>(int fd)>& fn) const {
  // "." is looked up in the directory the descriptor holds, never by a path: renaming the
  // directory or putting a link in its place cannot lead this open anywhere else.
  int fd = ::openat(fd_->get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", *path_, errno));
  UniqueFd owned(fd);
  return fn(fd);
}

Result<Object> Dir::pin(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(sysError("open", joinPath(*path_, name), EXDEV));
  }
  std::string n(name);
  struct statx st {};
  if (::statx(fd_->get(), n.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME,
              &st) != 0) {
    return fail(sysError("lstat", joinPath(*path_, name), errno));
  }
  return Object(fd_, std::move(n), joinPath(*path_, name), st);
}

bool Dir::stillThere(std::string_view name, const Identity& expected) const {
  const std::string n(name);
  auto id = identityAt(fd_->get(), n.c_str());
  return id && sameObjectIn(fd_->get(), expected, *id);
}

Result<Object> Dir::pin(std::string_view name, const Identity& expected) const {
  auto obj = pin(name);
  if (obj && !sameObjectIn(fd_->get(), expected, obj->identity())) return fail(obj->changed());
  return obj;
}

// ---- Object ------------------------------------------------------------------------------

Object::Object(std::shared_ptr<UniqueFd> dir, std::string name, std::string path, const struct statx& st)
    : dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)), st_(st), id_(identityOf(st)) {}

Error Object::changed() const {
  return Error(fmt::format("{}: changed during processing", text::shortPath(path_)), ESTALE);
}

std::optional<bool> Object::immutable() const { return fsutils::statxReports(st_, fsutils::kImmutable); }

std::optional<bool> Object::appendOnly() const { return fsutils::statxReports(st_, fsutils::kAppendOnly); }

Result<void> Object::verify(int fd) const {
  auto id = identityAt(fd, "");
  if (!id) return fail(sysError("fstat", path_, id.error().errnum()));
  if (!sameObjectIn(fd, id_, *id)) return fail(changed());
  return {};
}

Result<int> Object::pathFd() {
  if (!pathFd_) {
    int fd = ::openat(dir_->get(), name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path_, errno));
    UniqueFd owned(fd);
    if (auto ok = verify(fd); !ok) return fail(ok.error());
    pathFd_ = std::move(owned);
  }
  return pathFd_.get();
}

Result<void> Object::remove() {
  // There is no unlink by descriptor: check the name still leads to the pinned inode, then
  // unlink the name in the pinned parent (a link swapped in meanwhile would itself be removed,
  // never its target).
  auto id = identityAt(dir_->get(), name_.c_str());
  if (!id) return fail(sysError("remove", path_, id.error().errnum()));
  if (!sameObjectIn(dir_->get(), id_, *id)) return fail(changed());
  int flags = id_.type == S_IFDIR ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir_->get(), name_.c_str(), flags) != 0) return fail(sysError("remove", path_, errno));
  return {};
}

Result<void> Object::removeJustPinned() {
  int flags = id_.type == S_IFDIR ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir_->get(), name_.c_str(), flags) != 0) return fail(sysError("remove", path_, errno));
  return {};
}

Result<void> Object::chown(uid_t uid, gid_t gid) {
  auto fd = pathFd();
  if (!fd) return fail(fd.error());
  if (::fchownat(*fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(sysError("chown", path_, errno));
  }
  return {};
}

Result<void> Object::chmod(mode_t mode) {
  auto fd = pathFd();
  if (!fd) return fail(fd.error());
  mode &= 07777;
  if (::syscall(kSysFchmodat2, *fd, "", mode, AT_EMPTY_PATH) == 0) return {};
  int e = errno;
  if (e == ENOSYS || e == EINVAL) {
    // Older kernels: the descriptor's /proc link reaches the same inode; chmod never acts on a
    // link itself, and the pinned object is not one.
    std::string proc = sysinfo::descriptorPath(*fd);
    if (::chmod(proc.c_str(), mode) == 0) return {};
    e = errno;
  }
  return fail(sysError("chmod", path_, e));
}

Result<void> Object::withFlagsFd(const std::function<Result<void>(int fd)>& fn) {
  if (id_.type != S_IFREG && id_.type != S_IFDIR && id_.type != S_IFIFO) {
    return fail(errnoMessage(ENOTTY), ENOTTY);
  }
  // Opening the name for reading would already act on whatever is there now: it releases a
  // writer blocked on a FIFO swapped in since the pin, and opens a device node as root. So the
  // name is only reached with O_PATH, which opens nothing, and the identity is checked on that
  // descriptor; the readable descriptor is then opened from the verified inode itself, through
  // its /proc link, never by name. O_NONBLOCK and O_NOCTTY keep even the pinned FIFO (a FIFO
  // can carry flags) from blocking or becoming ours.
  auto pinned = pathFd();
  if (!pinned) return fail(pinned.error());
  std::string proc = sysinfo::descriptorPath(*pinned);
  int fd = ::open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path_, errno));
  UniqueFd owned(fd);
  return fn(fd);
}

Result<struct statx> Object::statNow() {
  auto fd = pathFd();
  if (!fd) return fail(fd.error());
  struct statx st {};
  if (::statx(*fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0) {
    return fail(sysError("fstat", path_, errno));
  }
  return st;
}

Result<uint32_t> Object::links() {
  auto fd = pathFd();
  if (!fd) return fail(fd.error());
  struct statx st {};
  if (::statx(*fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_NLINK, &st) != 0) {
    return fail(sysError("fstat", path_, errno));
  }
  return st.stx_nlink;
}

}  // namespace crate_warden::safefs
