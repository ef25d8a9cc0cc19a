// SPDX-License-Identifier: MIT
// Path canonicalisation: every path taken from an option or default passes through RealPath
// (leading ~ expanded, made absolute, lexically cleaned, symbolic links left alone).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "errs/error.hpp"

namespace crate_warden::path_helpers {

inline constexpr char GenericSeparator = '/';

/// dir and name joined with one "/" between them (none added when dir ends in "/"); an empty
/// name gives dir itself and an empty dir gives name. No cleaning: "a" and "b" give "a/b",
/// "/" and "b" give "/b", "a" and "" give "a".
std::string joinPath(std::string_view dir, std::string_view name);

/// The last element of p: trailing "/" are ignored, "/" gives "/", "" gives "".
std::string_view baseName(std::string_view p);

/// Everything before the last element of p, as dirname(1) has it: trailing "/" are ignored
/// (as by baseName), and so are the "/" between the directory and the last element; "/" when
/// only the root is left ("/a", "//a", "/"), "." when p names no directory ("a", "a/", "").
/// No cleaning: "a/./b" gives "a/.". The answer is a piece of p, or one of "/" and ".".
std::string_view dirName(std::string_view p);

/// Lexical cleaning: runs of "/" folded, "." removed, ".." removed with the element before it,
/// leading ".." of an absolute path dropped, trailing "/" removed; "" becomes ".".
std::string cleanPath(std::string_view p);

/// Replaces a leading "~" or "~user" with that user's home directory. "empty path" for "";
/// a failed lookup returns its error and leaves path unchanged: "user: unknown user NAME",
/// "user: unknown userid UID", or "user: lookup username NAME: CAUSE" when the database fails.
/// "~" is the process's real user (USER and HOME stand in when the database lacks it); that
/// lookup is made once per process.
Result<void> ExpandHome(std::string& path);

/// Canonicalises path in place. When the working directory cannot be read, path becomes ""
/// and the error is returned.
Result<void> RealPath(std::string& path);

/// Canonicalises path; true when it exists (links followed). ENOENT is (false, no error).
Result<bool> RealPathExists(std::string& path);

/// The root of a tree that an operation is asked to work on: canonicalised (RealPath), then
/// read without following a final link, as the search reads its root. A root that is not
/// there is an error ("lstat /data/x: no such file or directory"): the search takes a missing
/// root for an empty tree, and an unmounted volume must not pass for a tree with nothing to do.
Result<void> RequireRoot(std::string path);

/// RealPathExists plus the object's metadata. `error` may be set while `exists` is true when
/// the second metadata read failed.
struct ExistsStat {
  bool exists = false;
  std::optional<struct ::stat> stat;
  std::optional<Error> error;
};
ExistsStat RealPathExistsStat(std::string& path);

/// Creates dir and its missing parents like `mkdir -p`, each with mode reduced by the process's
/// file-creation mask; an existing directory is fine (links are followed). No canonicalisation:
/// dir is used as given. "mkdir <path>: not a directory" when something else is in the way;
/// other failures read "mkdir <path>: <cause>" for the directory that failed.
Result<void> makeDirs(std::string_view dir, mode_t mode);

/// Creates path and its missing parents (makeDirs, 0777) unless it is a directory already;
/// "path <path> exists but is not a directory" when something else is there. A path that
/// cannot be canonicalised ("empty path", a failed user lookup, no working directory) gives
/// that error and nothing is created.
Result<void> MakeDirIfNotExist(std::string path);

namespace detail {
/// Drops the cached current-user lookup, so the next "~" reads the database again (for tests
/// that change the database in a child process).
void forgetCurrentUser();
}  // namespace detail

}  // namespace crate_warden::path_helpers
