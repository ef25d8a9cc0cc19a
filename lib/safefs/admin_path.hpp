// SPDX-License-Identifier: MIT
// The administrator's paths: where the tool writes its reports, its metrics file and the mount
// check's probe file. Root names them, but their directories may lie where customers write (an
// administrator lets a customer read her cull reports in her home), and a customer who can
// replace one directory on the way with a symbolic link would make root create directories and
// write files anywhere, owned by her. So these paths are resolved from "/" one component at a
// time through descriptors, with the rules systemd-tmpfiles applies to its own paths:
//   - every component is opened with O_PATH|O_NOFOLLOW beneath the directory held before it
//     and read with fstat;
//   - a symbolic link is followed only when root owns both the link and the directory that
//     holds it ("/var/run" -> "/run" stays usable); its target is then resolved by the same
//     rules, from "/" or from that directory, at most kAdminMaxLinks links per path;
//   - a step from a directory that a user other than root owns to an object another user owns
//     is refused (an "unsafe path transition"): a customer's directory cannot hand root a way
//     into somebody else's tree, nor a hard link to a file that root keeps;
//   - missing directories are created with mkdirat beneath the directory held before them and
//     opened again without following a link; in a directory of a user other than root, as that
//     user (so the next run finds her directory there and passes).
// A path that breaks a rule fails before anything is created on it, with an error that names
// the component. The cost is one openat and one fstat per component, paid once per report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "errs/error.hpp"
#include "lib/sysinfo/unique_fd.hpp"

namespace crate_warden::safefs {

/// At most this many symbolic links are followed while one path is resolved (the kernel's own
/// limit); one more gives ELOOP.
inline constexpr int kAdminMaxLinks = 40;

/// A directory of an administrator's path, resolved and held open.
struct AdminDir {
  /// Opened O_RDONLY|O_DIRECTORY: usable for openat, mkdirat, fchmod, fchown, fsync and the
  /// inode-flag ioctls.
  sysinfo::UniqueFd fd;
  /// Its metadata, read through fd when it was opened.
  struct ::stat st {};
  /// The path as resolved (links followed replace the part before them).
  std::string path;
};

struct AdminDirOptions {
  /// When set, missing directories are created with this mode (less the file-creation mask),
  /// owned by the owner and group of the directory that holds them when a user other than
  /// root owns it, else by the process; when unset, a missing directory is an ENOENT error.
  std::optional<mode_t> createMode;
};

/// Resolves the absolute directory path by the rules above. Errors read
/// "open <component>: <cause>", "mkdir <component>: <cause>" for a directory that could not be
/// made or a non-directory in the way of one; a refused link carries ELOOP, an unsafe
/// transition EPERM. A relative path is EINVAL.
Result<AdminDir> openAdminDir(std::string_view path, const AdminDirOptions& options = {});

/// Resolves the relative directory rel beneath dir ("" is dir itself, opened again) by the
/// same rules, except that no symbolic link is followed at all and ".." gives EXDEV: for a path
/// that must stay inside dir (a probe file beneath a mount).
Result<AdminDir> openAdminDirBelow(const AdminDir& dir, std::string_view rel,
                                   const AdminDirOptions& options = {});

/// Refuses the step from a directory with metadata `from` to an entry with metadata `to`
/// named path: an error (EPERM) when a user other than root owns `from` and another user owns
/// `to`. For the callers that open the last component themselves.
Result<void> checkTransition(const struct ::stat& from, const struct ::stat& to, std::string_view path);

}  // namespace crate_warden::safefs
