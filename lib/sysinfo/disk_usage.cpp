// SPDX-License-Identifier: MIT
#include "lib/sysinfo/disk_usage.hpp"

#include <cerrno>

namespace crate_warden::sysinfo {

DiskUsage usageFromStatfs(const struct ::statfs& st) {
  const auto bsize = static_cast<uint64_t>(st.f_bsize);
  const auto blocks = static_cast<uint64_t>(st.f_blocks);
  const auto bfree = static_cast<uint64_t>(st.f_bfree);
  const auto bavail = static_cast<uint64_t>(st.f_bavail);
  DiskUsage u;
  u.Total = bsize * blocks;
  u.Free = bsize * bavail;
  u.Used = bsize * (blocks >= bfree ? blocks - bfree : 0);
  // The percentage from block counts, so it does not depend on the block size.
  const double used = static_cast<double>(blocks >= bfree ? blocks - bfree : 0);
  const double avail = static_cast<double>(bavail);
  u.UsedPercent = used + avail == 0 ? 0 : used / (used + avail) * 100;
  // statfs's f_type of every FUSE filesystem. A local filesystem with nothing on it may truly
  // use no block; a FUSE daemon that answers so does not count its storage.
  constexpr uint64_t kFuseSuperMagic = 0x65735546;
  u.Known = !(static_cast<uint64_t>(st.f_type) == kFuseSuperMagic && blocks <= bfree);
  return u;
}

Result<DiskUsage> diskUsage(const std::string& path) {
  struct ::statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    int e = errno;
    return fail(errnoMessage(e), e);
  }
  return usageFromStatfs(st);
}

}  // namespace crate_warden::sysinfo
