// SPDX-License-Identifier: MIT
// Error values shared by every module.
#pragma once

#include <cerrno>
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
/// What the errno of a call that looked for an object again says about it, against what a walk
/// or an earlier look saw: the one classification of a tree changing under the tool, which the
/// walk, the search and every pinned action read through the predicates below. A customer
/// removing, replacing or moving things meanwhile gives these; every other errno (EMFILE, EIO,
/// ENOMEM, EACCES, ...) is a real failure.
enum class Vanish : unsigned char {
  No,        ///< any other errno (or none): not a sign of change, a failure when nonzero
  Removed,   ///< ENOENT: the object does not exist
  Replaced,  ///< ENOTDIR, ELOOP: a component of its path is no longer a directory, or a link now
             ///< stands where a directory or the object was (from a lookup that refuses links)
  Moved,     ///< EXDEV: it, or a directory above it, was renamed out from under the directory it
             ///< was looked up beneath (such a lookup is never handed a name holding "..")
  Stale,     ///< ESTALE: another object stands where it was (its identity differs)
};

constexpr Vanish vanishOf(int errnum) {
  switch (errnum) {
    case ENOENT:
      return Vanish::Removed;
    case ENOTDIR:
    case ELOOP:
      return Vanish::Replaced;
    case EXDEV:
      return Vanish::Moved;
    case ESTALE:
      return Vanish::Stale;
    default:
      return Vanish::No;
  }
}

/// Gone from where it was looked for: removed, or replaced on its path (Removed, Replaced).
constexpr bool isGone(int errnum) {
  const Vanish v = vanishOf(errnum);
  return v == Vanish::Removed || v == Vanish::Replaced;
}
inline bool isGone(const Error& e) { return isGone(e.errnum()); }
/// Where a walk will no longer find it: gone, or moved away (Removed, Replaced, Moved). The walk
/// skips such a directory, as one that vanished.
constexpr bool isGoneOrMoved(int errnum) { return isGone(errnum) || vanishOf(errnum) == Vanish::Moved; }
/// Replaced between the walk and the action: a different identity, a link or a non-directory
/// where a directory was, or moved away (Replaced, Moved, Stale).
constexpr bool isChanged(int errnum) {
  const Vanish v = vanishOf(errnum);
  return v == Vanish::Replaced || v == Vanish::Moved || v == Vanish::Stale;
}
inline bool isChanged(const Error& e) { return isChanged(e.errnum()); }
/// No longer there as it was seen, in any way (every class but No). An action skips such an
/// object, as the walk skips what vanished under it.
constexpr bool isGoneOrChanged(int errnum) { return vanishOf(errnum) != Vanish::No; }
inline bool isGoneOrChanged(const Error& e) { return isGoneOrChanged(e.errnum()); }
/// For an inode-flag read: the object's filesystem keeps no inode flags. ENOTTY says so on most
/// filesystems; FUSE filesystems that have none answer EOPNOTSUPP, ENOSYS or EINVAL (ceph-fuse
/// gives EINVAL on files and ENOTTY on directories).
bool isNotSupported(const Error& e);
/// An argument was invalid (EINVAL).
bool isInvalidArgument(const Error& e);

}  // namespace crate_warden
