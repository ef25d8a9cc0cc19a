// SPDX-License-Identifier: MIT
#include "lib/paths/fs_judge.hpp"

#include <cerrno>

#include "lib/fsutils/fs_attrs.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/text/text.hpp"
#include "lib/text/utf8.hpp"

namespace crate_warden::paths {
namespace {

using detail::kStatxMask;
constexpr uint32_t kKnownAttributes = fsutils::statxAttrsOf(fsutils::kImmutable.bit | fsutils::kAppendOnly.bit);

FileTime fileTime(const struct statx_timestamp& ts) { return FileTime{ts.tv_sec, ts.tv_nsec}; }

FileTimes timesOf(const struct statx& st) {
  FileTimes t;
  t.atime = fileTime(st.stx_atime);
  t.mtime = fileTime(st.stx_mtime);
  t.ctime = fileTime(st.stx_ctime);
  t.btime = fileTime(st.stx_btime);
  t.hasChangeTime = (st.stx_mask & STATX_CTIME) != 0;
  t.hasBirthTime = (st.stx_mask & STATX_BTIME) != 0;
  return t;
}

// RE2 reads UTF-8, and "." never matches a byte outside a valid sequence: a name written in
// Latin-1 ("caf\xe9.bak") would slip past "^.*\.(7z|bak)$". Such text is matched as if each
// invalid byte were U+FFFD, as a user of regular expressions expects; the path handed out
// keeps its bytes. A pattern compiled for Latin-1 sees the bytes as they are.
bool partialMatch(std::string_view text, const RE2& re) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size() || re.options().encoding() != RE2::Options::EncodingUTF8) {
    return RE2::PartialMatch(text, re);
  }
  thread_local std::string fixed;
  fixed.assign(text.substr(0, i));
  bool valid = true;
  for (std::string_view rest = text.substr(i); !rest.empty();) {
    auto d = text::utf8::decodeRune(rest);
    if (d.rune == text::utf8::kRuneError && d.size == 1) {
      fixed.append("\xEF\xBF\xBD");
      valid = false;
    } else {
      fixed.append(rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
  }
  return RE2::PartialMatch(valid ? text : std::string_view(fixed), re);
}

}  // namespace

bool baseNameMatches(const FsSearchCriteria& c, std::string_view name) {
  return !c.BasePtrn || partialMatch(name, *c.BasePtrn);
}

namespace detail {

int statxAt(int dirfd, const char* name, bool follow, struct statx& st) {
  int flags = AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  return ::statx(dirfd, name, flags, kStatxMask, &st) == 0 ? 0 : errno;
}

// Judges the object at path into r, all but Path and Criteria (the walk fills those only for
// what it hands out). Returns the error that stopped the judgement.
ObjectPath::ObjectPath(std::string_view full) : name_(path_helpers::baseName(full)), full_(full) {}

std::optional<Error> judgeInto(const FsSearchCriteria& k, const ObjectPath& path, const struct statx* st,
                               const TimesSource& ts, FsSearchResult& r) {
  r.HasInfo = r.HasTimes = r.Linked = false;
  r.Size = r.Dev = r.Ino = 0;
  r.ModTime = {};
  r.Mode = r.Uid = r.Gid = r.Attributes = r.AttributesMask = 0;
  r.Times = {};
  if (st == nullptr) {
    r.MissReason = MissNoMetadata;
    return std::nullopt;
  }
  r.MissReason = {};
  r.HasInfo = true;
  r.Size = st->stx_size;
  r.Dev = (static_cast<uint64_t>(st->stx_dev_major) << 32) | st->stx_dev_minor;
  r.Ino = st->stx_ino;
  r.ModTime = fileTime(st->stx_mtime);
  r.Mode = text::modeFromStat(st->stx_mode);
  r.Uid = st->stx_uid;
  r.Gid = st->stx_gid;
  r.Linked = st->stx_nlink > 1;
  r.AttributesMask = static_cast<uint8_t>(st->stx_attributes_mask & kKnownAttributes);
  r.Attributes = static_cast<uint8_t>(st->stx_attributes & r.AttributesMask);

  // The timestamps are read before any pattern is tried: a judgement costs the same whatever
  // the patterns reject. (The walk judges no entry whose listed type or base name already makes
  // it a miss that nobody receives; see Search::Slice::wants in fs_walk.cpp.)
  //
  // A link's timestamps are its target's, somewhere on the host that the customer chose: a
  // loop, a path through a file, a stale network mount. A link that the criteria cannot make a
  // hit is never followed (it ends as the type miss, whatever its target's age); where one is
  // followed, a target that cannot be read leaves it without timestamps, never an error.
  const bool link = S_ISLNK(st->stx_mode);
  const bool linkNeverHit = link && !bitmask::MaskBit(modeSymlink).IsOneOf(k.TargetType);
  if (ts.coincides && !link) {
    r.Times = timesOf(*st);
    r.HasTimes = true;
  } else if (!linkNeverHit) {
    struct statx followed {};
    int e = statxAt(ts.dirfd, ts.name, true, followed);
    if (e == 0) {
      r.Times = timesOf(followed);
      r.HasTimes = true;
    } else if (!link && !isGone(e)) {
      return sysError("stat", path.full(), e);
    }
  }

  if (k.PathPtrn && !partialMatch(path.full(), *k.PathPtrn)) {
    r.MissReason = MissPathPtrn;
  } else if (!path.baseMatched() && !baseNameMatches(k, path.name())) {
    r.MissReason = MissBasePtrn;
  } else if (linkNeverHit) {
    r.MissReason = MissTargetType;
  } else if (k.Age && !filterTimes(r.HasTimes ? &r.Times : nullptr, k.Age, k.AgeType, k.OlderThan,
                                   k.Now.value_or(text::Time{}))) {
    r.MissReason = MissAge;
  } else if (uint32_t type = r.Mode & modeAnyExceptRegular; type == 0) {
    if (k.NoFiles) r.MissReason = MissNoFiles;
  } else if (!bitmask::MaskBit(type).IsOneOf(k.TargetType)) {
    r.MissReason = MissTargetType;
  }
  return std::nullopt;
}

Result<FsSearchResult> judge(const std::shared_ptr<const FsSearchCriteria>& c, std::string path,
                             const struct statx* st, const TimesSource& ts) {
  FsSearchResult r;
  if (auto e = judgeInto(*c, path, st, ts, r)) return fail(std::move(*e));
  r.Path = PooledPath(path);
  return r;
}

}  // namespace detail

using detail::judge;
using detail::statxAt;
using detail::TimesSource;

safefs::Identity identityOf(const FsSearchResult& r) {
  safefs::Identity id;
  const uint32_t type = r.Mode & modeAnyExceptRegular;
  if (type == 0) {
    id.type = S_IFREG;
  } else if (type & modeDir) {
    id.type = S_IFDIR;
  } else if (type & modeSymlink) {
    id.type = S_IFLNK;
  } else if (type & modePipe) {
    id.type = S_IFIFO;
  } else if (type & modeSocket) {
    id.type = S_IFSOCK;
  } else if (type & modeCharDev) {
    id.type = S_IFCHR;
  } else if (type & modeDev) {
    id.type = S_IFBLK;
  }
  id.dev = r.Dev;
  id.ino = r.Ino;
  // The timestamps of a link are its target's: its own birth time is not kept.
  if (r.HasTimes && r.Times.hasBirthTime && !(type & modeSymlink))
    id.birth.emplace(r.Times.btime.sec, r.Times.btime.nsec);
  if (id.type == S_IFREG && r.HasInfo) id.shape = safefs::shapeOf(r.Size, r.ModTime.sec, r.ModTime.nsec);
  return id;
}

FsSearchResult resultOf(std::string_view path, const struct statx& st) {
  FsSearchResult r;
  r.HasInfo = true;
  r.Size = st.stx_size;
  r.Dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  r.Ino = st.stx_ino;
  r.ModTime = fileTime(st.stx_mtime);
  r.Mode = text::modeFromStat(st.stx_mode);
  r.Uid = st.stx_uid;
  r.Gid = st.stx_gid;
  r.AttributesMask = static_cast<uint8_t>(st.stx_attributes_mask & kKnownAttributes);
  r.Attributes = static_cast<uint8_t>(st.stx_attributes & r.AttributesMask);
  // A link's times would be its target's, which nobody asked for here.
  if (!S_ISLNK(st.stx_mode)) {
    r.Times = timesOf(st);
    r.HasTimes = true;
  }
  r.Path = PooledPath(path);
  return r;
}

bool filterTimes(const FileTimes* times, std::optional<text::Duration> age, pathTimeType ageType,
                 bool olderThan, const text::Time& now) {
  if (times == nullptr || !age) return false;
  const text::Duration limit = *age;
  auto selected = [&](pathTimeType kind) { return ageType == TimeAny || Mask(ageType).HasFlag(kind); };
  auto passes = [&](const FileTime& t) {
    const text::Duration elapsed = text::elapsedSince(t.sec, t.nsec, now);
    return olderThan ? elapsed > limit : elapsed < limit;
  };
  if (times->hasBirthTime && selected(TimeCreated) && passes(times->btime)) return true;
  if (selected(TimeModified) && passes(times->mtime)) return true;
  if (times->hasChangeTime && selected(TimeChanged) && passes(times->ctime)) return true;
  if (selected(TimeAccessed) && passes(times->atime)) return true;
  return false;
}

Result<FsSearchResult> Match(const std::shared_ptr<const FsSearchCriteria>& c, std::string path,
                             const DirEntry* de, const struct statx* info) {
  const std::string name = de != nullptr ? std::string(de->name) : std::string();
  const std::string target = path;  // judge takes path; the timestamp read may still need it
  TimesSource ts = de != nullptr ? TimesSource{de->dirFd, name.c_str(), false}
                                 : TimesSource{AT_FDCWD, target.c_str(), false};
  struct statx st {};
  const struct statx* meta = info;
  if (meta == nullptr) {
    int e = de != nullptr ? statxAt(de->dirFd, name.c_str(), false, st)
                          : statxAt(AT_FDCWD, path.c_str(), c->FollowSymlinks, st);
    if (e == 0) {
      meta = &st;
      ts.coincides = true;  // of a non-link, the read with and without following is the same
    } else if (e != ENOENT) {
      return fail(sysError(de != nullptr || !c->FollowSymlinks ? "lstat" : "stat", path, e));
    }
  }
  return judge(c, std::move(path), meta, ts);
}

Result<FsSearchResult> Match(const FsSearchCriteria& c, std::string path, const DirEntry* de,
                             const struct statx* info) {
  return Match(std::make_shared<const FsSearchCriteria>(c), std::move(path), de, info);
}

}  // namespace crate_warden::paths
