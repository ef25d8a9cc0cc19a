// SPDX-License-Identifier: MIT
// The filesystem search: walks the tree under one root and judges every object against a
// regular expression on the full path and on the base name, an age test on its timestamps,
// and its type. Every object comes out as a hit or as a miss with its reason, while the walk
// is still running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <sys/stat.h>

#include "errs/error.hpp"
#include "lib/bitmask/bitmask.hpp"
#include "lib/paths/fs_result.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::workers {
class Pool;
class Semaphore;
}  // namespace crate_warden::workers

namespace crate_warden::paths {

namespace walk {
class DirPath;
}  // namespace walk

/// Timestamp kinds, as a bit set.
enum pathTimeType : uint32_t {
  TimeAny = 0,       // every kind the object has
  TimeAccessed = 1,  // last access
  TimeCreated = 2,   // birth, where the filesystem reports it
  TimeChanged = 4,   // last status change
  TimeModified = 8,  // last change of the contents
};
constexpr pathTimeType operator|(pathTimeType a, pathTimeType b) {
  return static_cast<pathTimeType>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bitmask::MaskBit Mask(pathTimeType t) { return bitmask::MaskBit(t); }

/// Object types, as type bits of the mode word; a regular file has none of them.
using pathMode = uint32_t;
inline constexpr pathMode modeDir = text::kModeDir;
inline constexpr pathMode modeSymlink = text::kModeSymlink;
inline constexpr pathMode modeDev = text::kModeDevice;
inline constexpr pathMode modePipe = text::kModeNamedPipe;
inline constexpr pathMode modeSocket = text::kModeSocket;
inline constexpr pathMode modeCharDev = text::kModeCharDevice;  // always with modeDev
inline constexpr pathMode modeIrregular = text::kModeIrregular;
inline constexpr pathMode modeAnyExceptRegular = text::kModeType;

/// The search's refusals of a call without a receiver it needs (SearchFsPathsAsync), each a fixed
/// error with the text that the search's error table gives: no OnError, no OnHit/OnHitAt for
/// wanted hits, no OnMiss/OnMissAt for wanted misses, no OnDone (the completion receiver, which
/// ErrNilWg's text calls by the name of the counter it once was).
inline const Error ErrNilErrChan{"an initialized error channel is required"};
inline const Error ErrNilMatchChan{"an initialized matches channel is required"};
inline const Error ErrNilMismatchChan{"an initialized mismatches channel is required"};
inline const Error ErrNilWg{"a non-nil sync.WaitGroup is required"};

/// What the search looks for. Unset fields test nothing.
struct FsSearchCriteria {
  std::string Root;                     // a directory or a single file
  bool NoMatch = false;                 // hits are not handed out
  bool NoMismatch = false;              // misses are not handed out
  pathMode TargetType = 0;              // non-regular types that count as hits
  bool NoFiles = false;                 // regular files are misses
  bool FollowSymlinks = false;          // a path met without a directory entry is read through links
  std::shared_ptr<const RE2> BasePtrn;  // must find a match in the base name
  std::shared_ptr<const RE2> PathPtrn;  // must find a match in the full path
  std::optional<text::Duration> Age;
  pathTimeType AgeType = TimeAny;
  bool OlderThan = false;         // older than Age (true) or newer (false)
  std::optional<text::Time> Now;  // reference time; fixed once per search when unset
};

/// The backups below root: regular files whose base name matches pattern, handed out as hits
/// and nothing else (no misses).
FsSearchCriteria backupFiles(std::string root, std::shared_ptr<const RE2> pattern);
/// Those of them modified more than age before now.
FsSearchCriteria backupFilesOlderThan(std::string root, std::shared_ptr<const RE2> pattern, text::Duration age,
                                      const text::Time& now);
/// Those of them modified less than age before now.
FsSearchCriteria backupFilesNewerThan(std::string root, std::shared_ptr<const RE2> pattern, text::Duration age,
                                      const text::Time& now);

/// The identity that lib/safefs pins the object by before acting on it (type, device, inode,
/// birth time where the filesystem reported one, and a regular file's shape).
safefs::Identity identityOf(const FsSearchResult& r);
/// The record of the object at path whose metadata st is (a statx of it, not following a
/// link), as a walk would have made it, without judging it: for an object pinned afresh.
FsSearchResult resultOf(std::string_view path, const struct statx& st);

/// What a directory listing knows of an entry: the directory's descriptor and the name.
struct DirEntry {
  int dirFd;
  std::string_view name;
};

/// Judges one object: a hit (MissReason empty), a miss, or the error that stopped the
/// judgement. Metadata comes from info when given, else from the directory entry (the entry
/// itself, not a link's target), else from path (through links when FollowSymlinks).
Result<FsSearchResult> Match(const std::shared_ptr<const FsSearchCriteria>& c, std::string path,
                             const DirEntry* de = nullptr, const struct statx* info = nullptr);
/// The same on a copy of c.
Result<FsSearchResult> Match(const FsSearchCriteria& c, std::string path, const DirEntry* de = nullptr,
                             const struct statx* info = nullptr);

/// The base-name test of a judgement: true when c has no base-name pattern or it matches name
/// (the last component of a path, not the path).
bool baseNameMatches(const FsSearchCriteria& c, std::string_view name);

/// The age test: true when one selected kind of timestamp (birth, modification, change,
/// access, in that order) lies strictly more (olderThan) or strictly less than age before now.
/// False without timestamps or without an age.
bool filterTimes(const FileTimes* times, std::optional<text::Duration> age, pathTimeType ageType,
                 bool olderThan, const text::Time& now);

/// Where the search found an object: the directory that lists it (null for the root) and its
/// name there (the root: its whole path). dir stays valid during the receiver's call; its tag
/// (walk::DirPath::tag) is the receiver's to use.
struct FoundAt {
  const walk::DirPath* dir = nullptr;
  std::string_view name;
};

/// A search with the receivers of its results. The receivers are called from the walk's
/// threads while the caller waits in SearchFsPathsAsync (that is what is asynchronous about
/// it); they are never called at the same time from two threads, and OnDone is called last,
/// once.
///
/// A receiver that keeps paths in a tree of its own takes results where they were found
/// instead (OnHitAt, OnMissAt): their Path stays empty and is never built. On a chain of
/// directories the full paths of its objects add up to the square of its depth; the search
/// itself keeps every directory once, as its parent and its name.
struct FsSearchCriteriaAsync : FsSearchCriteria {
  std::function<void()> OnDone;                  // required: the search has finished
  std::function<void(FsSearchResult&&)> OnHit;   // required unless NoMatch or OnHitAt
  std::function<void(FsSearchResult&&)> OnMiss;  // required unless NoMismatch or OnMissAt
  std::function<void(const Error&)> OnError;     // required
  /// Take the place of OnHit and OnMiss when set.
  std::function<void(const FoundAt&, FsSearchResult&&)> OnHitAt;
  std::function<void(const FoundAt&, FsSearchResult&&)> OnMissAt;
  /// Whether a directory below the root (or the root), open at dirFd, is listed; unset: every
  /// one is. A directory it declines is neither listed nor judged below itself, as if it were
  /// empty; the receiver must know that nothing below it could be a hit. Called from the
  /// walk's threads at the same time.
  std::function<bool(int dirFd)> ListsDir;
  /// Bounds the evaluations in flight; null (or a semaphore of 0 units) means no bound.
  workers::Semaphore* Semaphore = nullptr;
  /// The pool that reads directories; null means the shared pool.
  workers::Pool* Pool = nullptr;
};

/// Runs the search on the calling thread (directories are read in parallel on the pool) and
/// returns after OnDone. Preconditions, in this order: OnError is set (without it nothing
/// could be told: a programming error, which aborts with ErrNilErrChan's text); OnDone is set
/// (else ErrNilWg goes to OnError, and nothing else is called); hits are handed out only to
/// OnHit or OnHitAt and misses only to OnMiss or OnMissAt, so one of each is set unless NoMatch
/// or NoMismatch says that kind is not wanted (else ErrNilMatchChan or ErrNilMismatchChan, then
/// OnDone). SearchFsPaths sets every receiver itself.
void SearchFsPathsAsync(FsSearchCriteriaAsync c);

/// Everything a search delivered, with hits and misses sorted by path. Each result keeps the
/// storage of its path alive, so results stay valid after the outcome is gone.
struct FsSearchOutcome {
  std::vector<FsSearchResult> hits;
  std::vector<FsSearchResult> misses;
  std::vector<Error> errors;
};
/// Runs a search and gathers its outcome. *hitsSoFar (when given) counts the hits as they come,
/// for another thread to show how far the search got.
FsSearchOutcome SearchFsPaths(const FsSearchCriteria& c, workers::Semaphore* semaphore = nullptr,
                              workers::Pool* pool = nullptr, std::atomic<uint64_t>* hitsSoFar = nullptr);

}  // namespace crate_warden::paths
