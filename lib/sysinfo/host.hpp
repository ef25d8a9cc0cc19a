// SPDX-License-Identifier: MIT
// Boot time and uptime of the host, and the CPUs this process may run on.
#pragma once

#include <cstdint>
#include <string>

#include "errs/error.hpp"

namespace crate_warden::sysinfo {

/// Seconds since boot, the uptime field of sysinfo(2).
Result<int64_t> uptime();

/// The CPUs this process may run on: its affinity mask (sched_getaffinity), which taskset,
/// systemd's CPUAffinity= and a cpuset narrow, where std::thread::hardware_concurrency() counts
/// every CPU online. At least 1; the CPUs online when the mask cannot be read.
unsigned usableCpus();

class Host {
 public:
  /// procRoot: the /proc tree; rootDir: the filesystem root where /.dockerenv would lie.
  explicit Host(std::string procRoot = "/proc", std::string rootDir = "/")
      : proc_(std::move(procRoot)), rootDir_(std::move(rootDir)) {}

  /// Boot time in seconds since the epoch: the btime line of /proc/stat. In an LXC or Docker
  /// guest, the current time minus the first field of /proc/uptime; when /proc/stat may not
  /// be read (EACCES, EPERM), the current time minus uptime().
  Result<int64_t> bootTime() const;

  /// True when this looks like a guest of an LXC or Docker container.
  bool inContainer() const;

 private:
  std::string proc_;
  std::string rootDir_;
};

}  // namespace crate_warden::sysinfo
