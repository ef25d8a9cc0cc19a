// SPDX-License-Identifier: MIT
#include "lib/safefs/admin_path.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace crate_warden::safefs {
namespace {

using sysinfo::UniqueFd;

// The components of p, in the order they are taken off the back: last component first.
void pushComponents(std::vector<std::string>& pending, std::string_view p) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
}

std::string childPath(const std::string& dir, std::string_view name) {
  return fmt::format("{}/{}", dir == "/" ? std::string_view() : std::string_view(dir), name);
}

std::string parentPath(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
}

Error refused(std::string_view path, std::string_view why, int errnum) {
  return Error(fmt::format("open {}: {}", text::shortPath(path), why), errnum);
}

Result<std::string> linkTarget(int linkFd, const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  // An O_PATH descriptor of the link itself reads its target with an empty name.
  const ssize_t n = ::readlinkat(linkFd, "", buf.data(), buf.size());
  if (n < 0) return fail(sysError("readlink", path, errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return fail(sysError("readlink", path, ENAMETOOLONG));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

struct Held {
  UniqueFd fd;  // O_PATH
  struct ::stat st {};
  std::string path;
};

// Makes the directory name in dirfd, whose metadata is parent. In a directory that a user
// other than root owns, it is made as that user (through the file-system ids of this thread
// alone, which setfsuid changes without touching the other threads): what she could have made
// herself, and what the transition rule lets the next run pass, where a directory of root's in
// her directory would be refused. Made as her from the start, never handed over afterwards, so
// that no directory of root's that she moves into its place can become hers.
int makeDir(int dirfd, const char* name, mode_t mode, const struct ::stat& parent) {
  if (parent.st_uid == 0 || parent.st_uid == ::geteuid()) return ::mkdirat(dirfd, name, mode);
  const int oldGid = ::setfsgid(parent.st_gid);
  const int oldUid = ::setfsuid(parent.st_uid);
  const int rc = ::mkdirat(dirfd, name, mode);
  const int e = errno;
  ::setfsuid(static_cast<uid_t>(oldUid));
  ::setfsgid(static_cast<gid_t>(oldGid));
  // An id that is not valid changes nothing and returns the one in force.
  if (::setfsuid(static_cast<uid_t>(-1)) != oldUid || ::setfsgid(static_cast<gid_t>(-1)) != oldGid) {
    std::fputs("safefs: the file-system ids could not be restored\n", stderr);
    std::abort();
  }
  errno = e;
  return rc;
}

Result<Held> openRootDir() {
  Held h;
  h.fd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!h.fd || ::fstat(h.fd.get(), &h.st) != 0) return fail(sysError("open", "/", errno));
  h.path.assign(1, '/');
  return h;
}

// Walks the components of rel from cur by the rules of the header; followLinks false refuses
// every link and every "..".
Result<AdminDir> walk(Held cur, std::string_view rel, bool followLinks, const AdminDirOptions& o) {
  std::vector<std::string> pending;
  pushComponents(pending, rel);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const std::string path = childPath(cur.path, name);
    if (name == "..") {
      if (!followLinks) return fail(sysError("open", path, EXDEV));
      Held up;
      up.fd.reset(::openat(cur.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.fd || ::fstat(up.fd.get(), &up.st) != 0) return fail(sysError("open", path, errno));
      if (auto ok = checkTransition(cur.st, up.st, path); !ok) return fail(ok.error());
      up.path = parentPath(cur.path);
      cur = std::move(up);
      continue;
    }
    Held next;
    next.fd.reset(::openat(cur.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.fd && errno == ENOENT && o.createMode) {
      if (makeDir(cur.fd.get(), name.c_str(), *o.createMode, cur.st) != 0 && errno != EEXIST)
        return fail(sysError("mkdir", path, errno));
      next.fd.reset(::openat(cur.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.fd) return fail(sysError("open", path, errno));
    if (::fstat(next.fd.get(), &next.st) != 0) return fail(sysError("stat", path, errno));

    if (S_ISLNK(next.st.st_mode)) {
      if (!followLinks) return fail(sysError("open", path, ELOOP));
      if (next.st.st_uid != 0)
        return fail(refused(path, "not following a symbolic link that root does not own", ELOOP));
      if (cur.st.st_uid != 0)
        return fail(
            refused(path, "not following a symbolic link in a directory that root does not own", ELOOP));
      if (++links > kAdminMaxLinks) return fail(sysError("open", path, ELOOP));
      auto target = linkTarget(next.fd.get(), path);
      if (!target) return fail(target.error());
      if (target->empty()) return fail(sysError("open", path, ENOENT));
      pushComponents(pending, *target);
      if (target->front() == '/') {
        auto top = openRootDir();
        if (!top) return fail(top.error());
        cur = std::move(*top);
      }
      continue;
    }
    if (auto ok = checkTransition(cur.st, next.st, path); !ok) return fail(ok.error());
    if (!S_ISDIR(next.st.st_mode)) return fail(sysError(o.createMode ? "mkdir" : "open", path, ENOTDIR));
    next.path = path;
    cur = std::move(next);
  }

  AdminDir out;
  out.fd.reset(::openat(cur.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd || ::fstat(out.fd.get(), &out.st) != 0) return fail(sysError("open", cur.path, errno));
  out.path = std::move(cur.path);
  return out;
}

}  // namespace

Result<void> checkTransition(const struct ::stat& from, const struct ::stat& to, std::string_view path) {
  if (from.st_uid == 0 || from.st_uid == to.st_uid) return {};
  return fail(
      refused(path,
              fmt::format("unsafe path transition from a directory owned by {} to an object owned by {}",
                          from.st_uid, to.st_uid),
              EPERM));
}

Result<AdminDir> openAdminDir(std::string_view path, const AdminDirOptions& options) {
  if (!path.starts_with('/')) return fail(sysError("open", path, EINVAL));
  auto top = openRootDir();
  if (!top) return fail(top.error());
  return walk(std::move(*top), path, true, options);
}

Result<AdminDir> openAdminDirBelow(const AdminDir& dir, std::string_view rel,
                                   const AdminDirOptions& options) {
  Held start;
  start.fd.reset(::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!start.fd) return fail(sysError("open", dir.path, errno));
  start.st = dir.st;
  start.path = dir.path;
  return walk(std::move(start), rel, false, options);
}

}  // namespace crate_warden::safefs
