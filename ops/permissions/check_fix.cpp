// SPDX-License-Identifier: MIT
#include "ops/permissions/check_fix.hpp"

#include <cerrno>

#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/fsutils/fs_attrs.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::ops::permissions {
namespace {

constexpr uint64_t kStatxFlags = fsutils::statxAttrsOf(kImmutableFlag | kAppendOnlyFlag);

bool olderThan(text::Duration age, const std::optional<text::Duration>& limit) {
  return limit && age > *limit;
}

// A failed pin, worded as the step that needed the object: "<op> <path>: <cause>". A changed
// identity keeps its own text.
Error asStepError(std::string_view op, std::string_view path, const Error& e) {
  if (e.errnum() == ESTALE || e.errnum() == 0) return e;
  return sysError(op, path, e.errnum());
}

// A path gone or replaced since the walk is skipped, whichever step of the fix notices it.
std::optional<Error> disappeared(std::string_view path, logging::Logger& log) {
  log.Debug("ops.fixPermsAsync: File '{}' disappeared; ignoring.", text::shortPath(path));
  return std::nullopt;
}

// An owner or mode change refused with EPERM, which root meets only on an immutable or
// append-only inode: when the inode's flags are not `expected` (the ones the walk read, or the
// fix's own lift of them), another run or a customer's exchange changed the object since (a
// folder exchanged with one that this run made append-only meanwhile), and it is skipped as
// changed, not reported as a failure.
bool refusedByNewFlags(const Error& e, safefs::Object& obj, const PermsResult& r, uint32_t expected) {
  if (e.errnum() != EPERM || !r.SupportsAttrs) return false;
  uint32_t now = 0;
  auto read = obj.withFlagsFd([&](int fd) -> Result<void> {
    auto w = fsutils::getAttrs(fd);
    if (!w) return fail(w.error());
    now = *w;
    return {};
  });
  if (!read) return safefs::isGoneOrChanged(read.error());
  constexpr uint32_t stop = kImmutableFlag | kAppendOnlyFlag;
  return (now & stop) != (expected & stop);
}

}  // namespace

Result<HomeRoot> HomeRoot::make(std::string path) {
  HomeRoot home;
  home.parentPath = path_helpers::dirName(path);
  home.path = std::move(path);
  auto parent = safefs::Root::open(home.parentPath);
  if (!parent) return fail(parent.error());
  auto id = safefs::identityAt(parent->fd(), "");
  if (!id) return fail(sysError("fstat", home.parentPath, id.error().errnum()));
  home.parentId = *id;
  return home;
}

Result<safefs::Root> HomeRoot::openParent() const {
  auto parent = safefs::Root::open(parentPath);
  if (!parent) return fail(parent.error());
  auto id = safefs::identityAt(parent->fd(), "");
  if (!id) return fail(sysError("fstat", parentPath, id.error().errnum()));
  if (!safefs::sameObjectIn(parent->fd(), parentId, *id))
    return fail(Error(fmt::format("{}: changed during processing", parentPath), ESTALE));
  return parent;
}

Result<safefs::ParentCache*> HomeRootParents::of(const HomeRoot& home) {
  if (&home == home_) return cache_ ? &*cache_ : nullptr;
  cache_.reset();
  root_.reset();
  home_ = &home;
  auto parent = home.openParent();
  if (!parent) return fail(parent.error());
  root_.emplace(std::move(*parent));
  cache_.emplace(*root_);
  return &*cache_;
}

Targets targetsOf(const internal::Perms& opts) {
  Targets t;
  t.fmode = opts.Fmode;
  t.dmode = opts.Dmode;
  t.harden = opts.HardenLocked;
  t.immutAge = opts.ImmutAge;
  t.immutAgeDir = opts.ImmutAgeDir;
  t.appendAgeDir = opts.AppendAgeDir;
  return t;
}

text::FileMode targetMode(bool isDir, bool isHomeRoot, const permsUser& user, const Targets& targets) {
  if (!isDir) return targets.fmode;
  if (isHomeRoot && user.locked && targets.harden) return targets.sharedGid >= 0 ? 0070 : 0;
  return targets.dmode;
}

std::optional<PermsResult> checkHit(const paths::FsSearchResult& hit, bool isHomeRoot, const permsUser& user,
                                    const Targets& targets, const text::Time& evalStart,
                                    logging::Logger& log) {
  const std::string_view path = hit.Path;
  PermsResult r;
  r.Path = path;
  const uint32_t type = hit.Mode & paths::modeAnyExceptRegular;
  if (type & paths::modeDir) {
    r.IsDir = true;
  } else if (type != 0) {
    log.Warning("ops.chkPathPermsAsync: Path '{}' is neither file nor directory.", text::shortPath(path));
    return std::nullopt;
  }
  r.TargetMode = targetMode(r.IsDir, isHomeRoot, user, targets);
  r.Id = paths::identityOf(hit);
  r.CurrentMode = hit.Mode & text::kModePerm;
  r.CurrentUid = hit.Uid;
  r.CurrentGid = hit.Gid;
  r.TargetUid = user.uid;
  r.TargetGid = targets.sharedGid >= 0 ? targets.sharedGid : user.gid;
  r.UidMismatch = r.CurrentUid != r.TargetUid;
  r.GidMismatch = r.CurrentGid != r.TargetGid;
  r.ModeMismatch = r.CurrentMode != r.TargetMode;
  r.SharedInode = !r.IsDir && hit.Linked && r.UidMismatch;
  if (isHomeRoot) return r;  // its flags are never read

  const text::Duration age = text::elapsedSince(hit.ModTime.sec, hit.ModTime.nsec, evalStart);
  if (!r.IsDir) {
    if (olderThan(age, targets.immutAge)) r.AddFlags = kImmutableFlag;
  } else if (targets.immutAgeDir) {
    if (olderThan(age, targets.immutAgeDir)) r.AddFlags = kImmutableFlag;
  } else if (olderThan(age, targets.appendAgeDir)) {
    r.AddFlags = kAppendOnlyFlag;
  }

  // Flags only ever get added, so a path whose statx shows the added ones already, and that
  // matches otherwise, is at target without reading its flag word.
  if ((hit.AttributesMask & kStatxFlags) == kStatxFlags && r.OK()) {
    const uint32_t have = fsutils::flagsOfStatx(hit.Attributes & kStatxFlags);
    if ((have & r.AddFlags) == r.AddFlags) return r;
  }
  r.NeedsFlagRead = true;
  return r;
}

void finishWithFlags(PermsResult& r, std::optional<uint32_t> word) {
  r.NeedsFlagRead = false;
  if (!word) {
    r.SupportsAttrs = false;
    r.FsAttrsMismatch = false;
    return;
  }
  r.SupportsAttrs = true;
  r.CurrentFlags = *word;
  r.TargetFlags = *word | r.AddFlags;
  // Both added flags are among the displayed ones, so the short texts differ exactly when an
  // added flag is missing.
  r.FsAttrsMismatch = r.TargetFlags != r.CurrentFlags;
}

Result<FlagRead> readFlags(safefs::ParentCache& parents, const PermsResult& r, logging::Logger& log) {
  // Nothing but the flag word is needed here, so no object is pinned: the descriptor that reads
  // the flags is checked against the search's identity itself.
  FlagRead out;
  auto gone = [&] {
    log.Debug("ops.chkPathPermsAsync: File '{}' disappeared; ignoring.", text::shortPath(r.Path));
    out.gone = true;
    return out;
  };
  auto parts = parents.root().split(r.Path);
  if (!parts) return fail(asStepError("open", r.Path, parts.error()));
  auto dir = parents.get(parts->first);
  if (!dir) {
    if (safefs::isGoneOrChanged(dir.error())) return gone();
    return fail(asStepError("open", r.Path, dir.error()));
  }
  auto read = dir->withFlagsFd(parts->second, r.Id, [&](int fd) -> Result<void> {
    auto w = fsutils::getAttrsOf(fd, r.Path);
    if (!w) return fail(w.error());
    out.word = *w;
    return {};
  });
  if (!read) {
    if (isNotSupported(read.error())) {
      log.Debug(
          "ops.chkPathPermsAsync: Cannot check/modify FS ATTRS for '{}'; unsupported on this filesystem.",
          text::shortPath(r.Path));
      return out;
    }
    if (safefs::isGoneOrChanged(read.error())) return gone();
    return fail(read.error());
  }
  return out;
}

bool stillThere(const PermsResult& r, safefs::ParentCache& parents) {
  auto parts = parents.root().split(r.Path);
  if (!parts) return false;
  auto dir = parents.get(parts->first);
  return dir && dir->stillThere(parts->second, r.Id);
}

Result<std::optional<PermsResult>> evaluateAfresh(const PermsResult& r, const permsUser& user,
                                                  const Targets& targets, safefs::ParentCache& parents,
                                                  logging::Logger& log) {
  auto parts = parents.root().split(r.Path);
  if (!parts) return fail(asStepError("open", r.Path, parts.error()));
  auto dir = parents.get(parts->first);
  if (!dir) {
    if (safefs::isGoneOrChanged(dir.error())) return std::optional<PermsResult>();
    return fail(asStepError("open", r.Path, dir.error()));
  }
  auto obj = dir->pin(parts->second);
  if (!obj) {
    if (safefs::isGoneOrChanged(obj.error())) return std::optional<PermsResult>();
    return fail(asStepError("lstat", r.Path, obj.error()));
  }
  const paths::FsSearchResult hit = paths::resultOf(r.Path, obj->stat());
  const bool isHomeRoot = r.Root != nullptr && r.Path == r.Root->path;
  std::optional<PermsResult> now = checkHit(hit, isHomeRoot, user, targets, text::nowTime(), log);
  if (!now) return now;
  now->Path = r.Path;  // the caller's storage, not the record's
  now->Root = r.Root;
  if (now->NeedsFlagRead) {
    auto read = readFlags(parents, *now, log);
    if (!read) return fail(read.error());
    if (read->gone) return std::optional<PermsResult>();
    finishWithFlags(*now, read->word);
  }
  return now;
}

namespace {

// One fix of one path, step by step (see fixPerms). A step that ends the fix returns its End:
// the fix's result, an error already logged or none.
class Fix {
 public:
  struct End {
    std::optional<Error> error;
  };

  Fix(const PermsResult& r, bool hardlinksProtected, logging::Logger& log, FixNote& note)
      : r_(r),
        hardlinksProtected_(hardlinksProtected),
        log_(log),
        note_(note),
        shown_(text::shortPath(r.Path)) {}

  std::optional<Error> run(safefs::ParentCache& parents) {
    obj_ = parents.pin(r_.Path, r_.Id);
    if (!obj_ && safefs::isGoneOrChanged(obj_.error())) return disappeared().error;
    if (auto end = refuseHandOver()) return std::move(end->error);
    if (auto end = liftFlags()) return std::move(end->error);
    // A step that fails after the lift leaves the flags as they were found, not lifted.
    PutBack putBack{obj_ ? &*obj_ : nullptr, r_.CurrentFlags, tmpApplied_};
    if (auto end = setOwner()) return std::move(end->error);
    if (auto end = setMode()) return std::move(end->error);
    if (auto end = checkKept()) return std::move(end->error);
    if (auto end = setFlags(putBack)) return std::move(end->error);
    log_.Debug(
        "ops.fixPermsAsync: Successfully modified object at path '{}' (UID: {}, GID: {}, Mode: {}, FS Attrs: "
        "{})",
        shown_, r_.UidMismatch, r_.GidMismatch, r_.ModeMismatch, r_.FsAttrsMismatch);
    return std::nullopt;
  }

 private:
  struct PutBack {
    safefs::Object* obj;
    uint32_t word;
    bool armed;
    ~PutBack() {
      if (armed)
        (void)obj->withFlagsFd([&](int fd) { return fsutils::applyFd(fd, fsutils::fromWord(word)); });
    }
  };

  bool ownerOrMode() const { return r_.UidMismatch || r_.GidMismatch || r_.ModeMismatch; }
  // The flags with immutable and append-only lifted.
  uint32_t tmpWord() const { return r_.CurrentFlags & ~(kImmutableFlag | kAppendOnlyFlag); }
  // The flags as this fix left them so far.
  uint32_t flagsNow() const { return tmpApplied_ ? tmpWord() : r_.CurrentFlags; }

  End disappeared() {
    note_.skipped = true;
    return {permissions::disappeared(r_.Path, log_)};
  }

  // A non-directory with more than one link is another account's file, or one of the host's
  // that is only handed over where hard links are protected.
  std::optional<End> refuseHandOver() {
    if (!obj_ || r_.IsDir || obj_->stat().stx_nlink <= 1) return std::nullopt;
    if (obj_->stat().stx_uid != r_.TargetUid) {
      log_.Info("ops.fixPermsAsync: '{}' has {} links; its owner is not changed.", shown_,
                obj_->stat().stx_nlink);
      return End{};
    }
    if (hardlinksProtected_) return std::nullopt;
    Error e(
        fmt::format("refusing to change owner, mode or flags of '{}': it has {} hard links and "
                    "fs.protected_hardlinks is not 1",
                    shown_, obj_->stat().stx_nlink));
    log_.Err("ops.fixPermsAsync: Received error fixing '{}': {}", shown_, e.text());
    return End{std::move(e)};
  }

  // The kernel refuses owner and mode changes on an immutable or append-only inode, and any flag
  // change but the immutable flag itself on an immutable one (an immutable directory that should
  // now also be append-only would fail on every run): lift both first in either case.
  std::optional<End> liftFlags() {
    const bool immutable = (r_.CurrentFlags & kImmutableFlag) != 0;
    if (!r_.SupportsAttrs || !((ownerOrMode() && (immutable || (r_.TargetFlags & kAppendOnlyFlag))) ||
                               (r_.FsAttrsMismatch && immutable)))
      return std::nullopt;
    const uint32_t word = tmpWord();
    Result<void> lifted = obj_ ? obj_->withFlagsFd([&](int fd) {
      return fsutils::applyFdOf(fd, fsutils::fromWord(word), r_.Path);
    })
                               : fail(obj_.error());
    if (!lifted) {
      if (safefs::isGoneOrChanged(lifted.error())) return disappeared();
      log_.Err(
          "ops.fixPermsAsync: Received error setting temporary FS attrs '{}' (current: '{}') on '{}': {}",
          fsutils::StringOfWord(word), fsutils::StringOfWord(r_.CurrentFlags), shown_, lifted.error().text());
      return End{lifted.error()};
    }
    tmpApplied_ = true;
    return std::nullopt;
  }

  // done failed: a path gone or replaced, or refused by flags set since, is skipped.
  bool changedUnder(const Error& e) {
    return safefs::isGoneOrChanged(e) || (obj_ && refusedByNewFlags(e, *obj_, r_, flagsNow()));
  }

  std::optional<End> setOwner() {
    if (!r_.UidMismatch && !r_.GidMismatch) return std::nullopt;
    Result<void> done = obj_ ? obj_->chown(static_cast<uid_t>(r_.TargetUid), static_cast<gid_t>(r_.TargetGid))
                             : fail(asStepError("chown", r_.Path, obj_.error()));
    if (done) return std::nullopt;
    if (changedUnder(done.error())) return disappeared();
    log_.Err("ops.fixPermsAsync: Received error fixing owernship on '{}' (current {}:{}, target {}:{}): {}",
             shown_, r_.CurrentUid, r_.CurrentGid, r_.TargetUid, r_.TargetGid, done.error().text());
    return End{done.error()};
  }

  std::optional<End> setMode() {
    if (!r_.ModeMismatch) return std::nullopt;
    Result<void> done = obj_ ? obj_->chmod(text::modeToUnix(r_.TargetMode))
                             : fail(asStepError("chmod", r_.Path, obj_.error()));
    if (done) return std::nullopt;
    if (changedUnder(done.error())) return disappeared();
    log_.Err("ops.fixPermsAsync: Received error fixing mode on '{}' (current: '{}', target: '{}'): {}",
             shown_, text::formatMode(r_.CurrentMode), text::formatMode(r_.TargetMode), done.error().text());
    return End{done.error()};
  }

  // Some filesystems accept chown and chmod and keep nothing (rclone fixes owner, group and mode
  // at mount time): what was set is read back through the pinned object, so that such a path is
  // reported as not enforceable there rather than as fixed.
  std::optional<End> checkKept() {
    if (!obj_ || !ownerOrMode()) return std::nullopt;
    auto now = obj_->statNow();
    if (!now) {
      if (safefs::isGoneOrChanged(now.error())) return disappeared();
      log_.Err("ops.fixPermsAsync: Received error fixing '{}': {}", shown_, now.error().text());
      return End{now.error()};
    }
    const bool ownerKept = (!r_.UidMismatch || now->stx_uid == r_.TargetUid) &&
                           (!r_.GidMismatch || now->stx_gid == r_.TargetGid);
    const bool modeKept =
        !r_.ModeMismatch || (now->stx_mode & 07777) == (text::modeToUnix(r_.TargetMode) & 07777);
    if (ownerKept && modeKept) return std::nullopt;
    log_.Debug("ops.fixPermsAsync: The owner or mode of '{}' did not take: {}:{} {:o} after the fix.", shown_,
               now->stx_uid, now->stx_gid, now->stx_mode & 07777);
    note_.unkept = true;
    return End{};
  }

  std::optional<End> setFlags(PutBack& putBack) {
    if (!r_.SupportsAttrs || !(r_.FsAttrsMismatch || tmpApplied_)) return std::nullopt;
    Result<void> done = obj_ ? obj_->withFlagsFd([&](int fd) {
      return fsutils::applyFdOf(fd, fsutils::fromWord(r_.TargetFlags), r_.Path);
    })
                             : fail(asStepError("open", r_.Path, obj_.error()));
    if (done) {
      putBack.armed = false;
      return std::nullopt;
    }
    if (safefs::isGoneOrChanged(done.error())) return disappeared();
    log_.Err(
        "ops.fixPermsAsync: Received error fixing FsAttrs on '{}' (canonical: '{}', tmp: {} ('{}'), "
        "target: "
        "'{}'): {})",
        shown_, fsutils::StringOfWord(r_.CurrentFlags), tmpApplied_, fsutils::StringOfWord(tmpWord()),
        fsutils::StringOfWord(r_.TargetFlags), done.error().text());
    return End{done.error()};
  }

  const PermsResult& r_;
  bool hardlinksProtected_;
  logging::Logger& log_;
  FixNote& note_;
  const std::string shown_;  // as log lines and errors name the path
  Result<safefs::Object> obj_ = fail(Error("not pinned"));
  bool tmpApplied_ = false;
};

}  // namespace

std::optional<Error> fixPerms(const PermsResult& r, safefs::ParentCache& parents, bool hardlinksProtected,
                              logging::Logger& log, FixNote* note) {
  FixNote unused;
  Fix fix(r, hardlinksProtected, log, note != nullptr ? *note : unused);
  return fix.run(parents);
}

}  // namespace crate_warden::ops::permissions
