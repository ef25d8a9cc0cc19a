// SPDX-License-Identifier: MIT
// The race-free action layer: every change to an object found by a walk goes through here.
//
// The tool runs as root in trees that customers write to while it runs. Between the walk and an
// action a customer can replace a file or one of its parent directories with a symbolic link
// to anything on the host; a path-based unlink, chown, chmod or flag ioctl would then act on
// that target. So an action never uses the path:
//   1. the parent directory is resolved again beneath the walk's root with openat2
//      (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS), or component by
//      component with O_NOFOLLOW where openat2 is missing;
//   2. the object is pinned: statx relative to that parent, without following a link, must show
//      the type, device and inode that the walk saw;
//   3. the action goes through the pinned object (a descriptor, or the parent descriptor and the
//      name right after a fresh identity check for the removal, which has no descriptor form).
// An object whose identity changed is refused with an error that isChanged() recognises.
//
// The common case stays cheap: a Dir is resolved once and pins any number of its entries
// (ParentCache keeps the last one for a batch sorted by path), and the immutable and
// append-only flags come from the pinning statx, so nothing is opened to learn them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "errs/error.hpp"
#include "lib/sysinfo/unique_fd.hpp"

namespace crate_warden::safefs {

enum class ResolveMode {
  Auto,           // openat2 where the kernel has it, component by component otherwise
  ComponentWise,  // always component by component (O_NOFOLLOW on every step)
};

/// Opens rel (a relative path; "" and "." mean dirfd itself) beneath dirfd with flags
/// (O_CLOEXEC is added). No component may be a symbolic link or "..": such a path fails with
/// ELOOP, ENOTDIR or EXDEV. rel may be longer than PATH_MAX (it is then resolved in pieces).
/// Errors read "open <rel>: <cause>".
Result<sysinfo::UniqueFd> openBeneath(int dirfd, std::string_view rel, int flags,
                                      ResolveMode mode = ResolveMode::Auto);

/// Opens the file rel beneath dirfd as openBeneath does, creating it with the permission bits
/// perm (less the umask) when it is missing: O_CREAT is added to flags. A symbolic link is
/// followed nowhere, not even as the last component (ELOOP), so the file is never created or
/// opened outside dirfd; a ".." that leaves dirfd gives EXDEV (the component walk, used where
/// openat2 is missing, refuses every ".."). rel must be shorter than PATH_MAX
/// (ENAMETOOLONG). Errors read "open <rel>: <cause>".
Result<sysinfo::UniqueFd> createBeneath(int dirfd, std::string_view rel, int flags, mode_t perm,
                                        ResolveMode mode = ResolveMode::Auto);

/// The type (S_IFMT bits), device and inode of an object, its birth time where the filesystem
/// reports one (a file removed and replaced can get the same inode number again, but not the
/// same birth time), and for a regular file its shape: a digest of its size and modification
/// time, what identifies it where inode numbers do not (see sameObject).
struct Identity {
  uint32_t type = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::optional<std::pair<int64_t, uint32_t>> birth;
  std::optional<uint64_t> shape;
  /// Equal type, device and inode, and equal birth times when both sides know theirs (the shape
  /// is not compared: a file written since keeps its identity, and the caller judges it anew).
  bool operator==(const Identity& o) const {
    return type == o.type && dev == o.dev && ino == o.ino && (!birth || !o.birth || *birth == *o.birth);
  }
};
/// The shape of a regular file of size bytes last modified at mtime.
uint64_t shapeOf(uint64_t size, int64_t mtimeSec, uint32_t mtimeNsec);

/// Whether now is the object that seen was, on a filesystem whose inode numbers are stable
/// (renumbers false: seen == now) or not (renumbers true: the inode number may differ; type,
/// device, birth time and, for a regular file, the shape must not).
///
/// Some FUSE filesystems hand out node ids as inode numbers and give an object a new one
/// whenever the kernel has dropped its entry (s3fs does, under memory pressure or after
/// drop_caches): there a walk's inode number is no identity. The object is then known by what
/// stays: the parent directory that the action holds open (resolved beneath the root, no link
/// on the way), the name in it, its type (no link, no device, no FIFO passes for a file), its
/// device (nothing mounted in its place) and, for a file, its size and modification time.
/// The threat is the one of the inode check: a customer swapping something else in between the
/// walk and the action. What can still pass is an object of the same type, on the same
/// filesystem, at the same name in the same directory of the customer's own tree, with the same
/// size and modification time: a file the customer chose to put there, which the action treats
/// exactly as a walk of this moment would (cull checks its age again; the hard-link rule still
/// keeps host files linked in out of reach). Nothing outside the tree can be reached by it.
bool sameObject(const Identity& seen, const Identity& now, bool renumbers);
/// Whether the inode numbers of the filesystem that holds dirfd may change under an unchanged
/// object: true on FUSE filesystems (the only ones known to do so; each FUSE daemon chooses its
/// own numbering).
bool inodesMayRenumber(int dirfd);
/// sameObject for objects on the filesystem that holds fd (an object itself, or a directory
/// beside it): whether its inode numbers may change is asked of it.
bool sameObjectIn(int fd, const Identity& seen, const Identity& now);

Identity identityOf(const struct statx& st);
/// The identity of name in dirfd ("" with AT_EMPTY_PATH semantics: dirfd itself), not
/// following a link.
Result<Identity> identityAt(int dirfd, const char* name);

/// The classification of a changed tree's errors is the program's own (errs: Vanish); the
/// actions here ask it by these names.
using crate_warden::isChanged;
using crate_warden::isGoneOrChanged;

class Object;

/// A directory resolved beneath a Root, held open; it pins its entries.
class Dir {
 public:
  int fd() const { return fd_->get(); }
  /// The directory's path as the caller knows it (root path joined with the relative path).
  const std::string& path() const { return *path_; }

  /// Pins the entry name, which must have the expected identity. ENOENT when it is gone.
  Result<Object> pin(std::string_view name, const Identity& expected) const;
  /// Pins the entry name whatever it is (for callers that have no walk record).
  Result<Object> pin(std::string_view name) const;
  /// Whether the entry name is still the object expected (sameObject, with this filesystem's
  /// numbering): false when it is gone or something else is there now. For a caller whose
  /// action on a pinned object was refused as changed, to tell a customer's replacement from
  /// storage that would not let the object be pinned.
  bool stillThere(std::string_view name, const Identity& expected) const;
  /// Runs fn with a readable descriptor of the entry name, which must have the expected
  /// identity, for a caller that only reads flags and needs no pinned Object: one statx less
  /// than pin plus Object::withFlagsFd. A directory is opened with O_DIRECTORY and O_NOFOLLOW,
  /// which open nothing but a directory; a regular file is reached with O_PATH, verified, and
  /// reopened through its /proc link, as Object::withFlagsFd does. Any other expected type
  /// gives the bare ENOTTY error. Something else in the name's place is a changed object
  /// (isChanged), a missing name ENOENT.
  Result<void> withFlagsFd(std::string_view name, const Identity& expected,
                           const std::function<Result<void>(int fd)>& fn) const;

  /// The directory's own metadata, read now through its descriptor: its identity, and its
  /// immutable and append-only attributes where the filesystem reports them.
  Result<struct statx> stat() const;
  /// Runs fn with a readable descriptor of this directory itself, for the inode-flag ioctls
  /// (a directory whose flags stop the removal of its entries). The descriptor is "." opened
  /// from the resolved one, so it is the directory that the resolution reached, whatever has
  /// been renamed or swapped into its path since.
  Result<void> withOwnFlagsFd(const std::function<Result<void>(int fd)>& fn) const;

 private:
  friend class Root;
  Dir(std::shared_ptr<sysinfo::UniqueFd> fd, std::string path)
      : fd_(std::move(fd)), path_(std::make_shared<const std::string>(std::move(path))) {}
  std::shared_ptr<sysinfo::UniqueFd> fd_;
  // Shared by the copies: a path below a deep chain is long, and a Dir is copied for every
  // object that it pins.
  std::shared_ptr<const std::string> path_;
};

/// The root of a tree: actions stay beneath it.
class Root {
 public:
  /// Opens the root directory (its own path may contain links: it comes from the administrator).
  /// The path is canonicalised first, as the search canonicalises its root (RealPath: "~"
  /// expanded, made absolute, cleaned lexically), so the paths of the search's results split
  /// beneath it however the root was written.
  static Result<Root> open(std::string path, ResolveMode mode = ResolveMode::Auto);

  const std::string& path() const { return path_; }
  int fd() const { return fd_->get(); }

  /// Splits an absolute path below the root into the parent relative to the root and the
  /// base name, both parts of path: "<root>/a/b/c" gives {"a/b", "c"}, "<root>/c" gives
  /// {"", "c"}. EXDEV for a path that is not below the root.
  Result<std::pair<std::string_view, std::string_view>> split(std::string_view path) const;
  /// Resolves the directory rel ("" for the root itself) beneath the root.
  Result<Dir> openDir(std::string_view rel) const;
  /// Resolves the directory rel beneath base, which this root resolved for the first baseLen
  /// bytes of rel (rel goes on with "/" there): only the rest of rel is looked up.
  Result<Dir> openDirBelow(const Dir& base, std::string_view rel, std::size_t baseLen) const;

 private:
  Root(std::shared_ptr<sysinfo::UniqueFd> fd, std::string path, ResolveMode mode)
      : fd_(std::move(fd)), path_(std::move(path)), mode_(mode) {}
  std::shared_ptr<sysinfo::UniqueFd> fd_;
  std::string path_;
  ResolveMode mode_;
};

/// For a batch of objects handled in path order by one task: keeps the last resolved parent so
/// that the objects of one directory cost one resolution, and a directory below it is resolved
/// from it (a chain of directories costs lookups linear in its depth). Not shared between
/// threads.
class ParentCache {
 public:
  explicit ParentCache(const Root& root) : root_(root) {}
  const Root& root() const { return root_; }
  /// The Dir of rel, resolved now or reused from the previous call with the same rel.
  Result<Dir> get(std::string_view rel);
  /// Pins the object at an absolute path below the root (split, resolve parent, pin).
  Result<Object> pin(std::string_view path, const Identity& expected);
  /// The directory that the last successful pin() went through.
  const Dir& lastDir() const { return *dir_; }

 private:
  const Root& root_;
  std::string rel_;  // of dir_
  std::optional<Dir> dir_;
};

/// One pinned object. Every action checks the identity again through the descriptor it uses.
class Object {
 public:
  const struct statx& stat() const { return st_; }
  const Identity& identity() const { return id_; }
  const std::string& path() const { return path_; }
  /// Immutable / append-only as statx reported them; nullopt when the filesystem does not say.
  std::optional<bool> immutable() const;
  std::optional<bool> appendOnly() const;

  /// Removes the object (a directory must be empty).
  Result<void> remove();
  /// Removes the object without checking its identity again: for a caller that pinned it just
  /// now, where a second check would cost a statx and leave the same gap before the unlink.
  /// Whatever is swapped in meanwhile is at worst an entry of the pinned parent (a link itself,
  /// never its target).
  Result<void> removeJustPinned();
  /// Changes owner and group (-1 keeps one); clears set-user-id/set-group-id as chown does.
  Result<void> chown(uid_t uid, gid_t gid);
  /// Sets the permission bits and set-user-id, set-group-id and sticky.
  Result<void> chmod(mode_t mode);
  /// Runs fn with a readable descriptor of the pinned object, for the inode-flag ioctls. The
  /// name is reached only with O_PATH and verified before the readable descriptor is opened
  /// from that verified inode, so an object swapped in is never opened. Only regular files,
  /// directories and FIFOs are opened (a device never); other types give the bare ENOTTY
  /// error, as a filesystem without flags does. Needs /proc.
  Result<void> withFlagsFd(const std::function<Result<void>(int fd)>& fn);
  /// The pinned object's metadata as it is now, read through the descriptor that the actions
  /// use (after a chown or chmod: what the filesystem kept of it).
  Result<struct statx> statNow();
  /// The number of names the pinned inode has now, read through the descriptor that the
  /// actions above opened (after remove(): the links it keeps elsewhere). Before any such
  /// action the name is reached and verified first, which fails once it is removed.
  Result<uint32_t> links();

 private:
  friend class Dir;
  Object(std::shared_ptr<sysinfo::UniqueFd> dir, std::string name, std::string path, const struct statx& st);
  Result<int> pathFd();
  Error changed() const;
  Result<void> verify(int fd) const;

  std::shared_ptr<sysinfo::UniqueFd> dir_;
  std::string name_;
  std::string path_;
  struct statx st_;
  Identity id_;
  sysinfo::UniqueFd pathFd_;
};

}  // namespace crate_warden::safefs
