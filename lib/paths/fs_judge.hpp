// SPDX-License-Identifier: MIT
// Judging one object: its metadata and timestamp reads and the tests in their order (path
// pattern, base-name pattern, age, type). Shared by the walk and Match; not for callers of the
// search.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>

#include "errs/error.hpp"
#include "lib/paths/fs_search.hpp"

namespace crate_warden::paths::detail {

/// statx of name in dirfd (or of a path with AT_FDCWD), with the fields the search keeps;
/// returns 0 or the errno.
int statxAt(int dirfd, const char* name, bool follow, struct statx& st);

/// How the timestamp read can be answered for an object whose metadata is known.
struct TimesSource {
  int dirfd;  // with name, or AT_FDCWD with the path
  const char* name;
  bool coincides;  // the metadata read was of the same name and the object is no link
};

/// The fields of statx that a judgement reads.
inline constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID |
                                       STATX_SIZE | STATX_INO | STATX_ATIME | STATX_MTIME | STATX_CTIME |
                                       STATX_BTIME;

/// The path of an object being judged: its base name at hand, its full path built only when
/// a test or an error needs it (the walk knows an entry by its directory and its name).
class ObjectPath {
 public:
  /// An object known by its full path.
  explicit ObjectPath(std::string_view full);
  /// An entry named name whose full path build(ctx) makes on demand; baseMatched: the
  /// base-name pattern is already known to match name.
  ObjectPath(std::string_view name, std::string_view (*build)(void*), void* ctx, bool baseMatched = false)
      : name_(name), build_(build), ctx_(ctx), baseMatched_(baseMatched) {}
  std::string_view name() const { return name_; }
  bool baseMatched() const { return baseMatched_; }
  std::string_view full() const { return build_ != nullptr ? build_(ctx_) : full_; }

 private:
  std::string_view name_, full_;
  std::string_view (*build_)(void*) = nullptr;
  void* ctx_ = nullptr;
  bool baseMatched_ = false;
};

/// Judges the object at path into r, all but Path and Criteria (the walk fills those only for
/// what it hands out). st null: the object is gone. Returns the error that stopped the
/// judgement.
std::optional<Error> judgeInto(const FsSearchCriteria& k, const ObjectPath& path, const struct statx* st,
                               const TimesSource& ts, FsSearchResult& r);
inline std::optional<Error> judgeInto(const FsSearchCriteria& k, std::string_view path,
                                      const struct statx* st, const TimesSource& ts, FsSearchResult& r) {
  return judgeInto(k, ObjectPath(path), st, ts, r);
}

/// judgeInto into a new record carrying path and c.
Result<FsSearchResult> judge(const std::shared_ptr<const FsSearchCriteria>& c, std::string path,
                             const struct statx* st, const TimesSource& ts);

}  // namespace crate_warden::paths::detail
