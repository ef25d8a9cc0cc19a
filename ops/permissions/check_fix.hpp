// SPDX-License-Identifier: MIT
// The two per-path steps of the permissions operation and the record between them.
//
// The check compares a search hit with its targets (owner, group, mode, and the immutable and
// append-only flags that the age rules add). It costs no system call for a path already at
// target on a filesystem whose statx reports those two flags: the hit carries them. Only a
// path that mismatches, or whose flags statx does not report, has its full flag word read,
// because the report prints it and the fix restores it.
//
// The fix never acts by path. Each path is pinned through lib/safefs by the identity its search
// saw (type, device, inode, birth time), beneath the parent of its home root, and every change
// goes through the pinned object: lift flags, owner and group, mode, final flags, in that
// order. A path that vanished or whose identity changed since the walk (safefs::isGoneOrChanged)
// is skipped with a debug line at whichever step notices it, in the check's flag read as in
// every step of the fix, as cull skips it: a customer removing or uploading files during a run
// is normal traffic, not an error. A non-directory
// with more than one link is not handed over unless fs.protected_hardlinks is 1: it may be a
// file of the host linked into the home (the rule systemd-tmpfiles follows since
// CVE-2017-18078). Nor, whatever that setting, is one whose owner is not the account's: a
// customer may link another customer's backup into their own home (the shared group's files
// are theirs to link), and each fixing run would hand the inode from one to the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "lib/accounts/accounts.hpp"
#include "lib/fsutils/fs_attrs.hpp"
#include "lib/logging/logger.hpp"
#include "lib/paths/fs_search.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::ops::permissions {

using accounts::permsUser;

/// The targets of one run, from its options.
struct Targets {
  text::FileMode fmode = 0;
  text::FileMode dmode = 0;
  bool harden = false;
  int64_t sharedGid = -1;  // negative: each account's primary group
  std::optional<text::Duration> immutAge, immutAgeDir, appendAgeDir;
};

/// The targets the options of a run name. The shared group is left to each account's primary
/// group (sharedGid -1): its name is looked up by the caller, which reports a failed lookup.
Targets targetsOf(const internal::Perms& opts);

/// A home root that was searched. Its objects are pinned beneath its parent directory, so the
/// home root itself is pinned like every path below it. The parent is not held open: a run may
/// have thousands of accounts and a low descriptor limit, so each batch of flag reads or fixes
/// opens it within its own descriptor units and closes it when done.
struct HomeRoot {
  std::string path;
  std::string parentPath;
  safefs::Identity parentId;  // the parent directory when the account's evaluation began

  /// The home root at path (canonical), with its parent as it is now.
  static Result<HomeRoot> make(std::string path);
  /// Opens the parent again; a directory other than the one the evaluation began with is a
  /// changed object (safefs::isChanged).
  Result<safefs::Root> openParent() const;
};

/// For a batch of results handled in path order by one task: the parent cache of the current
/// result's home root. The home root's parent is opened when the batch reaches its first result
/// and closed when the batch moves on to another home root or ends.
class HomeRootParents {
 public:
  /// The cache for home. When home's parent cannot be opened: its error for the first result,
  /// and null for the further results of that home root (skipped without another error).
  Result<safefs::ParentCache*> of(const HomeRoot& home);

 private:
  const HomeRoot* home_ = nullptr;
  std::optional<safefs::Root> root_;
  std::optional<safefs::ParentCache> cache_;  // refers to root_
};

/// The flag bits the age rules can add.
inline constexpr uint32_t kImmutableFlag = fsutils::kImmutable.bit;
inline constexpr uint32_t kAppendOnlyFlag = fsutils::kAppendOnly.bit;

/// One examined path. The path text lives in storage owned by the evaluation.
struct PermsResult {
  std::string_view Path;
  const HomeRoot* Root = nullptr;
  safefs::Identity Id;
  int64_t CurrentUid = 0, CurrentGid = 0, TargetUid = 0, TargetGid = 0;
  text::FileMode CurrentMode = 0, TargetMode = 0;
  uint32_t CurrentFlags = 0, TargetFlags = 0;  // flag words; meaningful when SupportsAttrs
  uint32_t AddFlags = 0;                       // what the age rules add
  bool IsDir = false;
  bool SupportsAttrs = false;
  bool NeedsFlagRead = false;  // the check is not finished until the flags are read
  bool UidMismatch = false, GidMismatch = false, ModeMismatch = false, FsAttrsMismatch = false;
  // A non-directory with more than one link whose owner is not the target: the inode may be
  // another account's file linked into this home, so the fix leaves it alone.
  bool SharedInode = false;

  bool OK() const { return !UidMismatch && !GidMismatch && !ModeMismatch && !FsAttrsMismatch; }
  std::string_view FsType() const { return IsDir ? "Directory" : "File"; }
};

/// The mode target of a path: the directory or file mode, or the hardened mode of a locked
/// account's home root under --harden.
text::FileMode targetMode(bool isDir, bool isHomeRoot, const permsUser& user, const Targets& targets);

/// Checks a hit from its search record alone. nullopt (after a warning) for a hit that is
/// neither a directory nor a regular file. When the result's NeedsFlagRead is set, the flag
/// word must be read and given to finishWithFlags before the result is final; otherwise the
/// result is final (the home root never has its flags read).
std::optional<PermsResult> checkHit(const paths::FsSearchResult& hit, bool isHomeRoot, const permsUser& user,
                                    const Targets& targets, const text::Time& evalStart,
                                    logging::Logger& log);

/// Completes a check with the flag word read from the path, or nullopt when its filesystem has
/// no inode flags.
void finishWithFlags(PermsResult& r, std::optional<uint32_t> word);

/// What a flag read found.
struct FlagRead {
  bool gone = false;             // the path vanished or was replaced since the walk (logged)
  std::optional<uint32_t> word;  // nullopt: its filesystem has no inode flags
};

/// Reads the flag word of r's path through a descriptor checked against r's identity (no
/// object is pinned). A filesystem without inode flags (isNotSupported) gives no word; a
/// vanished or replaced path is logged and marked gone. Other failures are errors.
Result<FlagRead> readFlags(safefs::ParentCache& parents, const PermsResult& r, logging::Logger& log);

/// What a fix found besides its error.
struct FixNote {
  bool skipped = false;  // the path disappeared or was replaced (logged)
  // chown or chmod succeeded and the owner, group or mode read back through the pinned object is
  // not what it set: the filesystem does not keep them (rclone fixes them at mount time).
  bool unkept = false;
};

/// Brings r's path to its targets. Returns the error of the first step that failed (already
/// logged), or nullopt when it succeeded or the path disappeared or was replaced (logged; then
/// note->skipped). The owner and mode are read back after they were set (one statx through the
/// pinned descriptor): when they did not take, note->unkept is set and the fix stops there.
std::optional<Error> fixPerms(const PermsResult& r, safefs::ParentCache& parents, bool hardlinksProtected,
                              logging::Logger& log, FixNote* note = nullptr);

/// Whether r's path still leads to the object r describes (safefs::Dir::stillThere).
bool stillThere(const PermsResult& r, safefs::ParentCache& parents);

/// The result of the path r names, evaluated afresh: pinned now by its path (no identity from a
/// walk), checked against the same targets, its flags read where needed. nullopt when it is
/// gone or no longer a file or directory; *gone tells those apart from errors.
Result<std::optional<PermsResult>> evaluateAfresh(const PermsResult& r, const permsUser& user,
                                                  const Targets& targets, safefs::ParentCache& parents,
                                                  logging::Logger& log);

}  // namespace crate_warden::ops::permissions
