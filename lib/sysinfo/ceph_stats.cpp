// SPDX-License-Identifier: MIT
#include "lib/sysinfo/ceph_stats.hpp"

#include <sys/statfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace crate_warden::sysinfo {
namespace {

// Reads Ceph's recursive directory statistics as extended attributes of an already open
// descriptor. readXattr fetches a value as text, readCount turns it into a number, and
// readCephRstats does this per counter, giving up at the first failure. The change time takes its
// own route, with one fixed buffer and a parser of its own, and reports failure as an empty
// optional instead of an error.
constexpr long kCephSuperMagic = 0x00c36400;  // CephFS through the kernel client
constexpr long kFuseSuperMagic = 0x65735546;  // any FUSE filesystem, ceph-fuse among them

Result<uint64_t> readCount(int fd, const char* name, std::string_view path) {
  auto text = readXattr(fd, name, path);
  if (!text) return fail(text.error());
  uint64_t v = 0;
  const char* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, v);
  // from_chars stops at the first character it cannot use, so "12x" yields 12 with at short of end
  // and is refused.
  if (ec != std::errc() || at != end || text->empty())
    return fail(fmt::format("getxattr {} {}: not a count: '{}'", name, path, *text));
  return v;
}

}  // namespace

bool onCephFs(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  if (fs.f_type == kCephSuperMagic) return true;
  if (fs.f_type != kFuseSuperMagic) return false;
  // A 64-bit count has at most 20 decimal digits, so it fits; a value too long would fail with
  // ERANGE and read as not CephFS.
  char value[32];
  return ::fgetxattr(fd, "ceph.dir.rbytes", value, sizeof value) >= 0;
}

Result<std::string> readXattr(int fd, const char* name, std::string_view path) {
  // Ceph's values are short decimal texts; a longer value is read at its own size.
  std::string value(64, '\0');
  for (;;) {
    const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    const int e = errno;
    if (e != ERANGE) return fail(sysError(fmt::format("getxattr {}", name), path, e));
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) {
      const int e2 = errno;
      return fail(sysError(fmt::format("getxattr {}", name), path, e2));
    }
    // The spare byte keeps the buffer non-empty: with size 0 fgetxattr only reports the length and
    // copies nothing. The loop repeats because the value may grow between the two calls.
    value.resize(static_cast<std::size_t>(size) + 1);
  }
}

Result<CephRstats> readCephRstats(int fd, std::string_view path) {
  CephRstats r;
  for (auto [name, field] :
       {std::pair{"ceph.dir.rsubdirs", &r.Subdirs}, std::pair{"ceph.dir.rfiles", &r.Files},
        std::pair{"ceph.dir.rbytes", &r.Bytes}}) {
    auto v = readCount(fd, name, path);
    if (!v) return fail(v.error());
    *field = *v;
  }
  return r;
}

std::optional<int64_t> parseCephRctimeSeconds(std::string_view text) {
  const char* end = text.data() + text.size();
  int64_t sec = 0;
  auto [at, ec] = std::from_chars(text.data(), end, sec);
  if (ec != std::errc() || at == text.data() || sec < 0) return std::nullopt;
  // The fraction is cut off unchecked: "17.9" gives 17, while "17x.0" stops at the x and is
  // refused.
  if (at != end && *at != '.') return std::nullopt;
  return sec;
}

std::optional<int64_t> readCephRctimeSeconds(int fd) {
  char value[64];
  const ssize_t n = ::fgetxattr(fd, "ceph.dir.rctime", value, sizeof value);
  if (n <= 0) return std::nullopt;
  return parseCephRctimeSeconds({value, static_cast<std::size_t>(n)});
}

}  // namespace crate_warden::sysinfo
