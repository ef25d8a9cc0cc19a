// SPDX-License-Identifier: MIT
#include "run/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "lib/path_helpers/path_helpers.hpp"
#include "lib/sysinfo/mounts.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::run {
namespace {

// The directory, made if missing and then checked on its descriptor: a directory (not a link
// to one), root's, that nobody else may write to. /run is root's alone, so only a root process
// could have put anything else there; the check keeps a mistake from becoming a way in.
Result<sysinfo::UniqueFd> openLockDir(std::string_view dir) {
  const std::string d(dir);
  if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError("mkdir", d, errno));
  sysinfo::UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(sysError("open", d, errno));
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", d, errno));
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return fail(Error(fmt::format("lock directory {}: owned by uid {} with mode {:04o}", d, st.st_uid,
                                  st.st_mode & 07777)));
  }
  return fd;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// FNV-1a, 64 bits: a name, not a secret; two trees that share a hash would share a lock.
uint64_t fnv1a(std::string_view s, uint64_t h = 0xcbf29ce484222325ULL) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool contains(std::string_view mountpoint, std::string_view path) {
  if (mountpoint == "/") return true;
  return path.starts_with(mountpoint) && (path.size() == mountpoint.size() || path[mountpoint.size()] == '/');
}

}  // namespace

std::string deviceOfPath(std::string_view mountinfo, std::string_view path) {
  auto table = sysinfo::parseMountTable(mountinfo, "mountinfo");
  if (!table) return "";
  const sysinfo::MountEntry* best = nullptr;
  // The last of several mounts on one point is the one on top.
  for (const auto& e : *table) {
    if (!contains(e.Mountpoint, path)) continue;
    if (best == nullptr || e.Mountpoint.size() >= best->Mountpoint.size()) best = &e;
  }
  return best == nullptr ? "" : fmt::format("{}:{}", best->DevMajor, best->DevMinor);
}

std::string lockFileName(std::string_view job, std::string_view device, std::string_view path) {
  const uint64_t h = fnv1a(path, fnv1a(std::string(device) + '\0'));
  return fmt::format("{}.{:016x}.lock", job, h);
}

std::string holderRecord(const LeaseHolder& h) {
  return fmt::format("pid {}\nsince {:.3f}\njob {}\ntree {}\n", h.pid, h.sinceSeconds, h.job, h.tree);
}

std::optional<LeaseHolder> parseHolderRecord(std::string_view text) {
  LeaseHolder h;
  auto field = [&](std::string_view key) -> std::optional<std::string_view> {
    if (!text.starts_with(key)) return std::nullopt;
    text.remove_prefix(key.size());
    if (key == "tree ") {  // the rest: a path may hold line feeds
      std::string_view v = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
      text = {};
      return v;
    }
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view v = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    return v;
  };
  auto pid = field("pid ");
  if (!pid || std::from_chars(pid->data(), pid->data() + pid->size(), h.pid).ec != std::errc{} || h.pid <= 0)
    return std::nullopt;
  auto since = field("since ");
  if (!since) return std::nullopt;
  try {
    h.sinceSeconds = std::stod(std::string(*since));
  } catch (...) {
    return std::nullopt;
  }
  auto job = field("job ");
  auto tree = field("tree ");
  if (!job || !tree) return std::nullopt;
  h.job = std::string(*job);
  h.tree = std::string(*tree);
  return h;
}

Result<Lease> Lease::open(std::string_view dir, std::string_view lockJob, std::string_view tree,
                          const std::string& mountinfo) {
  std::string abs(tree);
  if (!abs.starts_with('/')) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(sysError("getwd", "", errno));
    abs = path_helpers::joinPath(cwd, abs);
  }
  abs = path_helpers::cleanPath(abs);
  auto dirFd = openLockDir(dir);
  if (!dirFd) return fail(dirFd.error());
  const std::string name = lockFileName(lockJob, deviceOfPath(readAll(mountinfo), abs), abs);
  const std::string path = path_helpers::joinPath(dir, name);
  sysinfo::UniqueFd fd(
      ::openat(dirFd->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return fail(sysError("open", path, errno));
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
    return fail(Error(fmt::format("lock file {}: not a regular file of root's", path)));
  }
  return Lease(std::move(fd), std::move(abs), path);
}

void Lease::writeHolder(std::string_view job) {
  LeaseHolder h;
  h.pid = ::getpid();
  const text::Time now = text::nowTime();
  h.sinceSeconds = static_cast<double>(now.sec) + now.nsec / 1e9;
  h.job = std::string(job);
  h.tree = tree_;
  const std::string rec = holderRecord(h);
  // Written over the old record first, then cut to its length: a reader sees the new pid at
  // once, never an empty file.
  if (::pwrite(fd_.get(), rec.data(), rec.size(), 0) != static_cast<ssize_t>(rec.size())) return;
  // glibc marks ftruncate warn_unused_result (with _FORTIFY_SOURCE, as the package build has it),
  // which a cast to void does not silence; the record only tells who holds the lease, so a
  // failed cut is not an error of the run.
  if (::ftruncate(fd_.get(), static_cast<off_t>(rec.size())) != 0) return;
}

Result<bool> Lease::tryTake(std::string_view job) {
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail(sysError("flock", path_, errno));
  }
  writeHolder(job);
  return true;
}

Result<void> Lease::take(std::string_view job) {
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX) == 0) break;
    if (errno == EINTR) continue;
    return fail(sysError("flock", path_, errno));
  }
  writeHolder(job);
  return {};
}

std::optional<LeaseHolder> Lease::holder() const {
  char buf[8192];
  const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  return parseHolderRecord(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace crate_warden::run
