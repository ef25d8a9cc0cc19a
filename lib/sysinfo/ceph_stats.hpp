// SPDX-License-Identifier: MIT
// What CephFS knows of a directory without being listed: its recursive statistics, extended
// attributes that the metadata server keeps up to date for every directory (the counts and
// bytes of everything below it, the newest change time below it). They are exact but trail a
// write by seconds: a change reaches the top of a tree 1.5-8 s after it was made. One read is a
// round trip to the metadata server (1.5-4.5 ms), so callers read what they need and no more.
//
// Every read goes through a descriptor the caller opened, never a path: a customer who swaps a
// directory for a link between a check and a read cannot steer it elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.hpp"

namespace crate_warden::sysinfo {

/// The recursive counts of one directory.
struct CephRstats {
  uint64_t Subdirs = 0;  // ceph.dir.rsubdirs: the directories below it, and the directory itself
  uint64_t Files = 0;    // ceph.dir.rfiles: every object below it that is not a directory
  uint64_t Bytes = 0;    // ceph.dir.rbytes: the sizes of those objects (a link's length too)
};

/// Whether the object open at fd lies on CephFS: the kernel client's filesystem, or a FUSE
/// filesystem that answers Ceph's recursive byte count (ceph-fuse). False when fstatfs fails.
bool onCephFs(int fd);

/// The extended attribute name of the object open at fd, as text. path only names the object
/// in an error: "getxattr NAME PATH: CAUSE", carrying errno (ENODATA when it has no such
/// attribute, EOPNOTSUPP when its filesystem keeps none).
Result<std::string> readXattr(int fd, const char* name, std::string_view path);

/// The recursive counts of the directory open at fd (path names it in errors, as readXattr).
/// A value that is not a decimal number is an error naming the attribute and the path.
Result<CephRstats> readCephRstats(int fd, std::string_view path);

/// The whole seconds of the newest change time below the directory open at fd, itself included
/// (ceph.dir.rctime, "SECONDS.NANOSECONDS"); absent when it cannot be read or is no such text.
/// It bounds every modification time below it (setting a time into the future moves the change
/// time with it), but trails a write to an existing file by seconds.
std::optional<int64_t> readCephRctimeSeconds(int fd);
/// The whole seconds of such a text; absent when it is none.
std::optional<int64_t> parseCephRctimeSeconds(std::string_view text);

}  // namespace crate_warden::sysinfo
