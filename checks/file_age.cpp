// SPDX-License-Identifier: MIT
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <re2/re2.h>

#include "checks/checks.hpp"
#include "internal/validate.hpp"
#include "lib/multierr/multierr.hpp"
#include "lib/paths/fs_search.hpp"
#include "lib/paths/name_pattern.hpp"
#include "lib/paths/path_helpers.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"
#include "run/deadline.hpp"
#include "run/figures.hpp"
#include "run/funcs.hpp"

namespace crate_warden::checks {
namespace {

// What one walk found: the matching files newer than the age, and the modification time of
// the newest matching file (absent when no file matches the pattern).
struct Freshness {
  uint64_t recent = 0;
  std::optional<paths::FileTime> newest;

  void add(const Freshness& o) {
    recent += o.recent;
    if (o.newest && (!newest || newer(*o.newest, *newest))) newest = o.newest;
  }
  static bool newer(const paths::FileTime& a, const paths::FileTime& b) {
    return std::pair<int64_t, uint32_t>(a.sec, a.nsec) > std::pair<int64_t, uint32_t>(b.sec, b.nsec);
  }
};

// Walks root for the regular files whose base name matches pattern. With withNewest, every
// matching file is a hit and the age test that the search would make is made here instead (the
// same test, against the same reference time), so the one walk yields both the count of recent
// files and the newest file's time. Without it the search makes the age test itself and hands
// out only the recent files: on a large tree nearly every backup is old, and a hit costs its
// full path.
Freshness walkRoot(const std::string& root, const std::shared_ptr<const RE2>& pattern, text::Duration age,
                   const text::Time& now, bool withNewest, workers::Semaphore* sem,
                   multierr::MultiError& mErr) {
  Freshness found;
  paths::FsSearchCriteriaAsync c;
  c.Root = root;
  c.NoMatch = false;
  c.NoMismatch = true;
  c.TargetType = 0;
  c.NoFiles = false;
  c.FollowSymlinks = true;
  c.BasePtrn = pattern;
  c.Now = now;
  // The search never calls its receivers at the same time, so plain counters need no lock.
  // The records themselves are not kept.
  if (withNewest) {
    c.OnHit = [&found, age, &now](paths::FsSearchResult&& r) {
      if (!r.HasTimes) return;  // a link whose target could not be read has no age
      if (paths::filterTimes(&r.Times, age, paths::TimeModified, false, now)) ++found.recent;
      found.add(Freshness{0, r.Times.mtime});
    };
  } else {
    c.Age = age;
    c.AgeType = paths::TimeModified;
    c.OlderThan = false;
    c.OnHit = [&found](paths::FsSearchResult&&) { ++found.recent; };
  }
  c.OnError = [&mErr](const Error& e) { mErr.AddError(e); };
  c.OnDone = [] {};
  c.Semaphore = sem;
  paths::SearchFsPathsAsync(std::move(c));
  return found;
}

// Whole seconds from t to now; a time in the future is 0 seconds ago.
int64_t secondsSince(const text::Time& now, const paths::FileTime& t) {
  int64_t s = now.sec - t.sec - (static_cast<int64_t>(now.nsec) < static_cast<int64_t>(t.nsec) ? 1 : 0);
  return std::max<int64_t>(s, 0);
}

// The range of a newest file's age in whole seconds (secondsSince) that alerts exactly when the
// file is not newer than age: from age on. An age with a fraction of a second cannot be told on
// whole seconds, so it has none.
std::optional<run::MetricRange> ageReached(text::Duration age) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(age);
  if (whole != age) return std::nullopt;
  return run::MetricRange::atLeast(int64_t{whole.count()});
}

[[noreturn]] void returnPerAccount(const internal::CheckFileAge& args, const std::string& age,
                                   const std::vector<std::pair<std::string, Freshness>>& accounts,
                                   const text::Time& now, logging::Logger& log) {
  std::vector<const std::pair<std::string, Freshness>*> stale;
  std::optional<int64_t> oldestNewest;
  for (const auto& a : accounts) {
    if (a.second.newest)
      oldestNewest = std::max(oldestNewest.value_or(0), secondsSince(now, *a.second.newest));
    if (a.second.recent == 0) stale.push_back(&a);
  }
  const uint64_t n = accounts.size();
  const run::Metric accountsMetric{.Name = "accounts", .Value = n, .Min = int64_t{0}};
  const run::Metric staleMetric{.Name = "stale_accounts",
                                .Value = uint64_t{stale.size()},
                                .Crit = run::MetricRange::atLeast(uint64_t{1}),
                                .Min = int64_t{0},
                                .Max = n};
  run::Metric oldestMetric{
      .Name = "oldest_newest_age", .UOM = "s", .Crit = ageReached(args.MaxAge), .Min = int64_t{0}};
  if (oldestNewest) oldestMetric.Value = *oldestNewest;
  const std::vector<const run::Metric*> perf{&accountsMetric, &staleMetric, &oldestMetric};

  if (stale.empty())
    run::ReturnPerf(run::StatOK, fmt::format("All {} accounts have files newer than '{}'.", n, age), perf);

  auto described = [&](const std::pair<std::string, Freshness>& a) {
    if (!a.second.newest) return fmt::format("{} (none)", a.first);
    return fmt::format("{} (newest {} ago)", a.first,
                       text::formatDuration(std::chrono::seconds(secondsSince(now, *a.second.newest))));
  };
  std::string names;
  for (std::size_t i = 0; i < stale.size(); ++i) {
    const std::string one = described(*stale[i]);
    log.Warning("check.FileAge: Account {} has no files newer than '{}'.", one, age);
    if (i >= run::kResultErrorsMax) continue;
    if (i > 0) names += ", ";
    names += run::resultText(one);
  }
  if (stale.size() > run::kResultErrorsMax)
    names += fmt::format(", and {} more", stale.size() - run::kResultErrorsMax);
  run::ReturnPerf(
      run::StatCrit,
      fmt::format("{} of {} accounts have no files newer than '{}': {}", stale.size(), n, age, names), perf);
}

}  // namespace

Result<void> FileAge(const std::string& root, internal::CheckFileAge& args, logging::Logger& log,
                     const AccountFinder& findAccounts) {
  multierr::MultiError mErr;
  mErr.ErrorSep = "\n";
  const std::string age = text::formatDuration(args.MaxAge);
  log.Debug("check.FileAge: Checking for files matching pattern '{}' under '{}' newer than '{}'.",
            args.FilePtrn, root, age);

  run::setPhase(fmt::format("searching '{}'", root));
  std::string path = root;
  if (auto r = paths::RealPath(path); !r) {
    log.Err("check.FileAge: Received error canonizing root path '{}': {}", root, r.error().text());
    return r;
  }
  if (auto v = internal::Validate(args); !v) {
    log.Err("check.FileAge: Receoved error validating args: {}", v.error().text());
    return v;
  }
  auto pattern = std::make_shared<const RE2>(args.FilePtrn, paths::namePatternOptions());
  if (!pattern->ok()) return fail(fmt::format("error parsing regexp: {}", pattern->error()));

  workers::Semaphore sem(args.Workers);  // 0 units: no bound
  const text::Time now = text::nowTime();

  if (!args.PerAccount) {
    const Freshness found = walkRoot(path, pattern, args.MaxAge, now, run::figuresWanted(), &sem, mErr);
    if (!mErr.IsEmpty()) return fail(mErr.toError());
    const run::Metric recent{.Name = "recent_files",
                             .Value = found.recent,
                             .Crit = run::MetricRange::below(uint64_t{1}),
                             .Min = int64_t{0}};
    run::Metric newest{.Name = "newest_age", .UOM = "s", .Crit = ageReached(args.MaxAge), .Min = int64_t{0}};
    if (found.newest) newest.Value = secondsSince(now, *found.newest);
    const std::vector<const run::Metric*> perf{&recent, &newest};
    if (found.recent > 0)
      run::ReturnPerf(
          run::StatOK,
          fmt::format("{} files under '{}' are newer than '{}'.", found.recent, run::resultText(path), age),
          perf);
    run::ReturnPerf(run::StatCrit,
                    fmt::format("No files under '{}' newer than '{}'!", run::resultText(path), age), perf);
  }

  // Per account: the chroot tree holds the accounts' backups, so a missing one (an unmounted
  // volume) is an error, not a set of stale accounts.
  if (auto r = paths::RequireRoot(path); !r) {
    log.Err("check.FileAge: Received error reading root path '{}': {}", path, r.error().text());
    return r;
  }
  RE2 usrPtrn(args.UsrPtrn, paths::namePatternOptions());
  if (!usrPtrn.ok()) return fail(fmt::format("error parsing regexp: {}", usrPtrn.error()));
  if (!findAccounts) return fail(Error("check.FileAge: no account discovery is available"));
  auto accounts = findAccounts(usrPtrn, path, log);
  if (!accounts) {
    log.Err("check.FileAge: Received error getting usernames: {}", accounts.error().text());
    return fail(accounts.error());
  }
  if (accounts->empty()) run::ReturnNoAccount(args.UsrPtrn);

  // One walk per home root, several at a time; each walk spreads over the pool itself.
  struct RootWalk {
    std::string root;
    Freshness found;
  };
  std::vector<RootWalk> walks;
  std::map<std::string, std::size_t> walkOf;
  for (const auto& acct : *accounts)
    for (const auto& r : acct.roots)
      if (walkOf.emplace(r, walks.size()).second) walks.push_back({r, {}});
  safefs::forEachHoldingOne(walks.size(), [&](std::size_t i) {
    walks[i].found = walkRoot(walks[i].root, pattern, args.MaxAge, now, true, &sem, mErr);
  });
  if (!mErr.IsEmpty()) return fail(mErr.toError());

  std::vector<std::pair<std::string, Freshness>> results;
  for (const auto& acct : *accounts) {
    Freshness f;
    for (const auto& r : acct.roots) f.add(walks[walkOf.at(r)].found);
    results.emplace_back(acct.name, f);
  }
  std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  returnPerAccount(args, age, results, now, log);
}

}  // namespace crate_warden::checks
