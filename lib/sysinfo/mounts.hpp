// SPDX-License-Identifier: MIT
// The mount table of the init process, read through libmount.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"

namespace crate_warden::sysinfo {

/// One mounted filesystem.
struct MountEntry {
  std::string Device;      // mount source, /dev/mapper/ and /dev/root resolved
  std::string Mountpoint;  // octal escapes decoded
  std::string Fstype;
  std::vector<std::string> Opts;
  unsigned DevMajor = 0, DevMinor = 0;  // from mountinfo; 0:0 for the mounts format
};

/// Parses mount-table text in the mountinfo or the mounts format, in table order, without
/// resolving device names. name only labels errors. A malformed line is an error.
Result<std::vector<MountEntry>> parseMountTable(std::string_view text, std::string_view name);

class MountTable {
 public:
  /// The tables tried in order: the first that can be read is used.
  static std::vector<std::string> defaultSources() {
    return {"/proc/1/mountinfo", "/proc/1/mounts", "/proc/self/mountinfo", "/proc/self/mounts"};
  }

  /// sysRoot: the /sys tree; devPrefix: put in front of a device path when its link is read
  /// ("" reads /dev/mapper/… itself).
  explicit MountTable(std::vector<std::string> sources = defaultSources(), std::string sysRoot = "/sys",
                      std::string devPrefix = "")
      : sources_(std::move(sources)), sysRoot_(std::move(sysRoot)), devPrefix_(std::move(devPrefix)) {}

  /// Every mounted filesystem, pseudo filesystems included, in table order. A device under
  /// /dev/mapper/ is replaced by the target of its link, /dev/root by the block device that
  /// SYSROOT/dev/block/MAJOR:MINOR names. No readable table, or a malformed one, is an error.
  Result<std::vector<MountEntry>> partitions() const;

  /// The device name as partitions() delivers it.
  std::string resolveDevice(const MountEntry& e) const;

 private:
  std::vector<std::string> sources_;
  std::string sysRoot_;
  std::string devPrefix_;
};

}  // namespace crate_warden::sysinfo
