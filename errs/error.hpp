// SPDX-License-Identifier: MIT
// Error values shared by every module.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace crate_warden {

/// An error: its text and, when it came from a system call, the errno value.
class Error {
 public:
  explicit Error(std::string text, int errnum = 0) : text_(std::move(text)), errno_(errnum) {}

  /// An error that stands for several: text is all of them as one text (one per line, for
  /// the log), and parts() keeps them one by one, so the result line can bound their number.
  static Error collected(std::string text, std::vector<std::string> parts);

  /// The error's full text, as printed to users.
  const std::string& text() const { return text_; }
  /// The errno value the error came from, or 0 when it did not come from a system call.
  int errnum() const { return errno_; }
  /// The texts of the errors this one stands for, in order; empty for a single error.
  const std::vector<std::string>& parts() const { return parts_; }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  int errno_ = 0;
  std::vector<std::string> parts_;
};

/// The result of an operation that can fail. Result<void> for operations without a value.
template <typename T>
using Result = std::expected<T, Error>;

/// Shorthand for returning an error: `return fail(sysError("open", p, errno));`.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text, int errnum = 0) {
  return std::unexpected<Error>(Error(std::move(text), errnum));
}

/// The system's message for errnum with its first letter in lower case:
/// "no such file or directory", "inappropriate ioctl for device".
std::string errnoMessage(int errnum);

// sysError, which builds the "op path: message" errors of system calls, names the path in its
// shortened form and so lives with the text forms (lib/text/text.hpp).

/// The errno an error carries, 0 when none.
inline int errnoOf(const Error& e) { return e.errnum(); }
/// The object does not exist (ENOENT).
bool isNotExist(const Error& e);
/// The object is gone from where it was looked for: it does not exist (ENOENT), a component
/// of its path is no longer a directory (ENOTDIR), or a link now stands where a directory or
/// the object was (ELOOP, from a lookup that refuses links). A tree that changes under a walk
/// gives these; every other errno (EMFILE, EIO, ENOMEM, EACCES, ...) is a real failure.
bool isGone(int errnum);
bool isGone(const Error& e);
/// For an inode-flag read: the object's filesystem keeps no inode flags. ENOTTY says so on most
/// filesystems; FUSE filesystems that have none answer EOPNOTSUPP, ENOSYS or EINVAL (ceph-fuse
/// gives EINVAL on files and ENOTTY on directories).
bool isNotSupported(const Error& e);
/// An argument was invalid (EINVAL).
bool isInvalidArgument(const Error& e);

}  // namespace crate_warden
