// SPDX-License-Identifier: MIT
// Disk usage of the filesystem that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include <sys/vfs.h>

#include "errs/error.hpp"

namespace crate_warden::sysinfo {

/// Byte counts of one filesystem. Blocks reserved for the privileged user (f_bfree - f_bavail)
/// count neither as used nor as free.
struct DiskUsage {
  uint64_t Total = 0;      // f_bsize * f_blocks
  uint64_t Free = 0;       // f_bsize * f_bavail
  uint64_t Used = 0;       // f_bsize * (f_blocks - f_bfree)
  double UsedPercent = 0;  // Used / (Used + Free) * 100, 0 when that sum is 0
  /// false when the figures are no measurement: a FUSE filesystem that reports no used block.
  /// S3 clients answer placeholders there (s3fs 16 EiB of 16 MiB blocks, rclone 1 PiB), all of
  /// it free whatever the bucket holds.
  bool Known = true;
};

/// The usage computed from a statfs result.
DiskUsage usageFromStatfs(const struct ::statfs& st);

/// statfs of path. A failing call is returned as the system call's error alone ("no such file
/// or directory"), carrying its errno.
Result<DiskUsage> diskUsage(const std::string& path);

}  // namespace crate_warden::sysinfo
