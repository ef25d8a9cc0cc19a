// SPDX-License-Identifier: MIT
#include <cstdint>
#include <memory>

#include <re2/re2.h>

#include "checks/checks.hpp"
#include "checks/deadline.hpp"
#include "checks/funcs.hpp"
#include "internal/validate.hpp"
#include "lib/multierr/multierr.hpp"
#include "lib/paths/fs_search.hpp"
#include "lib/paths/name_pattern.hpp"
#include "lib/paths/path_helpers.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::checks {

Result<void> FileAge(const std::string& root, internal::CheckFileAge& args, logging::Logger& log) {
  multierr::MultiError mErr;
  mErr.ErrorSep = "\n";
  const std::string age = text::formatDuration(args.MaxAge);
  (void)log.Debug("check.FileAge: Checking for files matching pattern '{}' under '{}' newer than '{}'.",
                  args.FilePtrn, root, age);

  setPhase(fmt::format("searching '{}'", root));
  std::string path = root;
  if (auto r = paths::RealPath(path); !r) {
    (void)log.Err("check.FileAge: Received error canonizing root path '{}': {}", root, r.error().text());
    return r;
  }
  if (auto v = internal::Validate(args); !v) {
    (void)log.Err("check.FileAge: Receoved error validating args: {}", v.error().text());
    return v;
  }
  auto pattern = std::make_shared<const RE2>(args.FilePtrn, paths::namePatternOptions());
  if (!pattern->ok()) return fail(fmt::format("error parsing regexp: {}", pattern->error()));

  std::optional<workers::Semaphore> sem;
  if (args.Workers > 0) sem.emplace(args.Workers);

  // The search hands hits and errors to these receivers one at a time, so plain members do.
  // Only the number of hits is needed: the records themselves are not kept.
  uint64_t files = 0;
  paths::FsSearchCriteriaAsync c;
  c.Root = path;
  c.NoMatch = false;
  c.NoMismatch = true;
  c.TargetType = 0;
  c.NoFiles = false;
  c.FollowSymlinks = true;
  c.BasePtrn = pattern;
  c.Age = args.MaxAge;
  c.AgeType = paths::TimeModified;
  c.OlderThan = false;
  c.OnHit = [&files](paths::FsSearchResult&&) { ++files; };
  c.OnError = [&mErr](const Error& e) { mErr.AddError(e); };
  c.OnDone = [] {};
  c.Semaphore = sem ? &*sem : nullptr;
  paths::SearchFsPathsAsync(std::move(c));

  if (!mErr.IsEmpty()) return fail(mErr.toError());
  if (files > 0)
    Return(StatOK, fmt::format("{} files under '{}' are newer than '{}'.", files, resultText(path), age));
  Return(StatCrit, fmt::format("No files under '{}' newer than '{}'!", resultText(path), age));
}

}  // namespace crate_warden::checks
