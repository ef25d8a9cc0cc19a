// SPDX-License-Identifier: MIT
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <re2/re2.h>

#include "checks/checks.hpp"
#include "lib/accounts/account_homes.hpp"
#include "lib/multierr/multierr.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/paths/fs_search.hpp"
#include "lib/paths/name_pattern.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/sysinfo/ceph_stats.hpp"
#include "lib/sysinfo/unique_fd.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::checks {
namespace {

// What one walk found: the matching files newer than the age, the modification time of the
// newest matching file (absent when no file matches the pattern), and the directories it left
// unlisted because nothing below them was changed within the age.
struct Freshness {
  uint64_t recent = 0;
  std::optional<paths::FileTime> newest;
  uint64_t unlisted = 0;
  // Files newer than the age that the guard set aside, by the rule that did.
  uint64_t small = 0, future = 0;

  void add(const Freshness& o) {
    recent += o.recent;
    unlisted += o.unlisted;
    small += o.small;
    future += o.future;
    if (o.newest && (!newest || newer(*o.newest, *newest))) newest = o.newest;
  }
  static bool newer(const paths::FileTime& a, const paths::FileTime& b) {
    return std::pair<int64_t, uint32_t>(a.sec, a.nsec) > std::pair<int64_t, uint32_t>(b.sec, b.nsec);
  }
};

// What is not a backup, whatever its name: a file smaller than --min-size (a failed dump) or
// modified more than --max-future after now (a customer's clock). Such a file is neither
// counted as recent nor the newest.
class Guard {
 public:
  enum Verdict { kBackup, kSmall, kFuture };

  Guard(uint64_t minSize, std::optional<text::Duration> maxFuture, const text::Time& now)
      : minSize_(minSize) {
    if (maxFuture) {
      const int64_t ns = static_cast<int64_t>(now.nsec) + maxFuture->count() % 1'000'000'000;
      futureSec_ = now.sec + maxFuture->count() / 1'000'000'000 + ns / 1'000'000'000;
      futureNs_ = static_cast<uint32_t>(ns % 1'000'000'000);
      maxFuture_ = maxFuture;
    }
  }
  /// Whether either option is given: the line, the figures and the entries then tell about it.
  bool on() const { return minSize_ > 0 || maxFuture_.has_value(); }

  /// The size rule first: a file that both rules set aside counts once, as too small.
  Verdict judge(const paths::FsSearchResult& r) const {
    if (r.Size < minSize_) return kSmall;
    if (maxFuture_ && std::pair<int64_t, uint32_t>(r.Times.mtime.sec, r.Times.mtime.nsec) >
                          std::pair<int64_t, uint32_t>(futureSec_, futureNs_))
      return kFuture;
    return kBackup;
  }

  /// The sentence that ends a result line when recent files were set aside, "" when none
  /// were: "1 file smaller than 1B and 2 files dated more than 1h0m0s in the future were not
  /// counted."
  std::string sentence(const Freshness& f) const {
    std::vector<std::string> parts;
    auto files = [](uint64_t n) { return fmt::format("{} file{}", n, n == 1 ? "" : "s"); };
    if (f.small > 0) parts.push_back(fmt::format("{} {}", files(f.small), smallerThan()));
    if (f.future > 0) parts.push_back(fmt::format("{} {}", files(f.future), datedAhead()));
    if (parts.empty()) return "";
    const bool one = parts.size() == 1 && f.small + f.future == 1;
    return fmt::format("{} {} not counted.", fmt::join(parts, " and "), one ? "was" : "were");
  }
  /// Why an account without recent files has none although recent files matched:
  /// "only files smaller than 1B or dated more than 1h0m0s in the future".
  std::string onlySetAside(const Freshness& f) const {
    if (f.small > 0 && f.future > 0) return fmt::format("only files {} or {}", smallerThan(), datedAhead());
    return fmt::format("only files {}", f.small > 0 ? smallerThan() : datedAhead());
  }

 private:
  std::string smallerThan() const { return "smaller than " + text::formatSize(minSize_); }
  std::string datedAhead() const {
    return fmt::format("dated more than {} in the future",
                       text::formatDuration(maxFuture_.value_or(text::Duration{})));
  }

  uint64_t minSize_;
  std::optional<text::Duration> maxFuture_;
  int64_t futureSec_ = 0;
  uint32_t futureNs_ = 0;
};

// Adds n recent files of the guard's verdict v to f: to the recent ones, or to those it set
// aside by its rule. Whether the file is a backup.
bool tally(Freshness& f, Guard::Verdict v, uint64_t n) {
  switch (v) {
    case Guard::kSmall:
      f.small += n;
      return false;
    case Guard::kFuture:
      f.future += n;
      return false;
    case Guard::kBackup:
      f.recent += n;
      return true;
  }
  return true;
}

// The whole second before which a directory's newest change must lie for nothing below it to
// be newer than age: every modification time below a CephFS directory is at most its
// ceph.dir.rctime, and a file is newer than age when its time lies after now - age. The
// second of margin covers the fraction that the rctime's whole seconds leave out.
int64_t unchangedBefore(const text::Time& now, text::Duration age) {
  const int64_t nowNs = now.sec * 1'000'000'000 + static_cast<int64_t>(now.nsec);
  const int64_t cutNs = nowNs - std::min<int64_t>(age.count(), nowNs + 1'000'000'000);
  return (cutNs >= 0 ? cutNs / 1'000'000'000 : -1) - 1;
}

// On CephFS, whether the directory open at fd holds nothing changed since cutoff (by its
// recursive change time); false where that cannot be read, so the directory is listed.
bool unchangedSince(int fd, int64_t cutoff) {
  const auto rctime = sysinfo::readCephRctimeSeconds(fd);
  return rctime && *rctime < cutoff;
}

// Whether the tree at root lies on CephFS, where the recursive change times can spare the walk
// whole directories.
bool keepsRctimes(const std::string& root) {
  sysinfo::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd && sysinfo::onCephFs(fd.get());
}

// Walks root for the regular files whose base name matches pattern. With withNewest, every
// matching file is a hit and the age test that the search would make is made here instead (the
// same test, against the same reference time), so the one walk yields both the count of recent
// files and the newest file's time. Without it the search makes the age test itself and hands
// out only the recent files: on a large tree nearly every backup is old, and a hit costs its
// full path.
//
// With skipUnchanged, on CephFS, a directory that nothing below has changed within the age is
// not listed: the count of recent files stays what a full walk finds (once the recursive
// change times have caught up with the last writes, seconds after them), and so does the newest
// time whenever a file is recent; with no recent file, the newest time of the directories
// left out is unknown (the caller walks again without skipping when it needs that time).
//
// The guard's rules apply to every matching file the walk hands out (with or without the
// skipping of unchanged directories): recent files it sets aside are counted apart, and none of
// them is the newest.
Freshness walkRoot(const std::string& root, const std::shared_ptr<const RE2>& pattern, text::Duration age,
                   const text::Time& now, const Guard& guard, bool withNewest, bool skipUnchanged,
                   workers::Semaphore* sem, multierr::MultiError& mErr) {
  Freshness found;
  std::atomic<uint64_t> unlisted{0};
  paths::FsSearchCriteriaAsync c;
  // The search never calls its receivers at the same time, so plain counters need no lock.
  // The records themselves are not kept.
  if (withNewest) {
    static_cast<paths::FsSearchCriteria&>(c) = paths::backupFiles(root, pattern);
    c.Now = now;
    c.OnHit = [&found, age, &now, &guard](paths::FsSearchResult&& r) {
      if (!r.HasTimes) return;  // a link whose target could not be read has no age
      const bool recent = paths::filterTimes(&r.Times, age, paths::TimeModified, false, now);
      if (tally(found, guard.judge(r), recent)) found.add(Freshness{0, r.Times.mtime});
    };
  } else {
    static_cast<paths::FsSearchCriteria&>(c) = paths::backupFilesNewerThan(root, pattern, age, now);
    c.OnHit = [&found, &guard](paths::FsSearchResult&& r) { tally(found, guard.judge(r), 1); };
  }
  // A root given as a link to the tree is read through it.
  c.FollowSymlinks = true;
  c.OnError = [&mErr](const Error& e) { mErr.AddError(e); };
  c.OnDone = [] {};
  c.Semaphore = sem;
  if (skipUnchanged && keepsRctimes(root)) {
    c.ListsDir = [&unlisted, cutoff = unchangedBefore(now, age)](int fd) {
      if (!unchangedSince(fd, cutoff)) return true;
      unlisted.fetch_add(1, std::memory_order_relaxed);
      return false;
    };
  }
  paths::SearchFsPathsAsync(std::move(c));
  found.unlisted = unlisted.load(std::memory_order_relaxed);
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

using AccountFreshness = std::pair<std::string, Freshness>;

// Per account, for the metrics file: the newest backup's time (no sample for an account
// without one) and the count of recent files.
void recordAccountFigures(const std::vector<AccountFreshness>& accounts, run::FigureSink& figures) {
  run::AccountFigure newestOf{"account_newest_backup_timestamp_seconds",
                              "When the account's newest backup was modified, in seconds since the epoch.",
                              {}};
  run::AccountFigure recentOf{"account_recent_files", "The account's backups newer than the age.", {}};
  for (const auto& [name, f] : accounts) {
    if (f.newest)
      newestOf.samples.emplace_back(name, static_cast<double>(f.newest->sec) + f.newest->nsec * 1e-9);
    recentOf.samples.emplace_back(name, f.recent);
  }
  figures.recordAccount(std::move(newestOf));
  figures.recordAccount(std::move(recentOf));
}

// The stale accounts as the CRIT line names them, each with why it is stale, at most
// kResultErrorsMax of them; every one is logged.
std::string staleNames(const std::vector<const AccountFreshness*>& stale, const Guard& guard,
                       const text::Time& now, const std::string& age, logging::Logger& log) {
  auto described = [&](const AccountFreshness& a) {
    if (a.second.small + a.second.future > 0)
      return fmt::format("{} ({})", a.first, guard.onlySetAside(a.second));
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
  return names;
}

// The answer per account: OK when every account has a recent file, CRIT naming those without.
run::Outcome answerPerAccount(const internal::CheckFileAge& args, const std::string& age, const Guard& guard,
                              const Freshness& setAside, const std::vector<AccountFreshness>& accounts,
                              const text::Time& now, run::Context& ctx) {
  std::vector<const AccountFreshness*> stale;
  std::optional<int64_t> oldestNewest;
  for (const auto& a : accounts) {
    if (a.second.newest)
      oldestNewest = std::max(oldestNewest.value_or(0), secondsSince(now, *a.second.newest));
    if (a.second.recent == 0) stale.push_back(&a);
  }
  recordAccountFigures(accounts, ctx.figures);

  const uint64_t n = accounts.size();
  std::vector<run::Metric> perf{
      {.Name = "accounts", .Value = n, .Min = int64_t{0}},
      {.Name = "stale_accounts",
       .Value = uint64_t{stale.size()},
       .Crit = run::MetricRange::atLeast(uint64_t{1}),
       .Min = int64_t{0},
       .Max = n},
      {.Name = "oldest_newest_age", .UOM = "s", .Crit = ageReached(args.MaxAge), .Min = int64_t{0}},
  };
  if (oldestNewest) perf[2].Value = *oldestNewest;
  if (guard.on())
    perf.push_back({.Name = "set_aside_files", .Value = setAside.small + setAside.future, .Min = int64_t{0}});
  const std::string told = guard.sentence(setAside);
  // After a sentence, one more; after the list of names (no full stop), a clause.
  auto withTold = [&told](std::string line, std::string_view sep = " ") {
    return told.empty() ? line : line + std::string(sep) + told;
  };

  if (stale.empty())
    return run::Outcome::perf(run::StatOK,
                              withTold(fmt::format("All {} accounts have files newer than '{}'.", n, age)),
                              std::move(perf));
  const std::string names = staleNames(stale, guard, now, age, ctx.log);
  return run::Outcome::perf(run::StatCrit,
                            withTold(fmt::format("{} of {} accounts have no files newer than '{}': {}",
                                                 stale.size(), n, age, names),
                                     "; "),
                            std::move(perf));
}

// What every walk of one run shares: the pattern, the age and the reference time, the guard,
// whether unchanged directories may be left unlisted, the pool's bound.
struct Search {
  std::shared_ptr<const RE2> pattern;
  text::Duration age;
  std::string ageText;
  text::Time now;
  Guard guard;
  bool skip;
  workers::Semaphore* sem;
  logging::Logger& log;

  Freshness walk(const std::string& root, bool withNewest, bool skipUnchanged,
                 multierr::MultiError& mErr) const {
    return walkRoot(root, pattern, age, now, guard, withNewest, skipUnchanged, sem, mErr);
  }
  void logUnlisted(const std::string& walked, const Freshness& f) const {
    if (f.unlisted == 0) return;
    log.Debug(
        "check.FileAge: Left {} directories under '{}' unlisted: nothing below them changed within '{}'.",
        f.unlisted, walked, ageText);
  }
};

// The check on the whole tree at path: the newest file's age is walked for only when anything
// reads the figures.
Result<run::Outcome> wholeTree(const std::string& path, const Search& s, run::Context& ctx) {
  multierr::MultiError mErr;
  mErr.ErrorSep = "\n";
  const bool withNewest = ctx.figuresWanted;
  Freshness found = s.walk(path, withNewest, s.skip, mErr);
  s.logUnlisted(path, found);
  if (mErr.IsEmpty() && withNewest && found.recent == 0 && found.unlisted > 0) {
    // The newest time lies in a directory that was left out.
    found = s.walk(path, true, false, mErr);
  }
  if (!mErr.IsEmpty()) return fail(mErr.toError());
  std::vector<run::Metric> perf{
      {.Name = "recent_files",
       .Value = found.recent,
       .Crit = run::MetricRange::below(uint64_t{1}),
       .Min = int64_t{0}},
      {.Name = "newest_age", .UOM = "s", .Crit = ageReached(s.age), .Min = int64_t{0}},
  };
  if (found.newest) perf[1].Value = secondsSince(s.now, *found.newest);
  if (s.guard.on())
    perf.push_back({.Name = "set_aside_files", .Value = found.small + found.future, .Min = int64_t{0}});
  const std::string told = s.guard.sentence(found);
  auto withTold = [&told](std::string line) { return told.empty() ? line : line + " " + told; };
  if (found.recent > 0)
    return run::Outcome::perf(run::StatOK,
                              withTold(fmt::format("{} files under '{}' are newer than '{}'.", found.recent,
                                                   run::resultText(path), s.ageText)),
                              std::move(perf));
  return run::Outcome::perf(
      run::StatCrit,
      withTold(fmt::format("No files under '{}' newer than '{}'!", run::resultText(path), s.ageText)),
      std::move(perf));
}

// Walks every home root of the accounts once, several at a time (each walk spreads over the
// pool itself), and the roots of a stale account again, whole, so that it is named with its
// newest file's age. The accounts' freshness, sorted by name, and the files set aside, each
// counted once however many accounts share its home.
Result<std::pair<std::vector<AccountFreshness>, Freshness>> walkHomes(
    const std::vector<accounts::AccountRoots>& accounts, const Search& s) {
  multierr::MultiError mErr;
  mErr.ErrorSep = "\n";
  struct RootWalk {
    std::string root;
    Freshness found;
  };
  std::vector<RootWalk> walks;
  std::map<std::string, std::size_t> walkOf;
  for (const auto& acct : accounts)
    for (const auto& r : acct.roots)
      if (walkOf.emplace(r, walks.size()).second) walks.push_back({r, {}});
  safefs::forEachHoldingOne(
      walks.size(), [&](std::size_t i) { walks[i].found = s.walk(walks[i].root, true, s.skip, mErr); });
  if (!mErr.IsEmpty()) return fail(mErr.toError());
  for (const auto& w : walks) s.logUnlisted(w.root, w.found);
  std::vector<std::size_t> again;
  for (const auto& acct : accounts) {
    uint64_t recent = 0;
    for (const auto& r : acct.roots) recent += walks[walkOf.at(r)].found.recent;
    if (recent > 0) continue;
    for (const auto& r : acct.roots) {
      const std::size_t i = walkOf.at(r);
      if (walks[i].found.unlisted > 0 && std::find(again.begin(), again.end(), i) == again.end())
        again.push_back(i);
    }
  }
  safefs::forEachHoldingOne(again.size(), [&](std::size_t k) {
    RootWalk& w = walks[again[k]];
    w.found = s.walk(w.root, true, false, mErr);
  });
  if (!mErr.IsEmpty()) return fail(mErr.toError());

  std::pair<std::vector<AccountFreshness>, Freshness> out;
  for (const auto& acct : accounts) {
    Freshness f;
    for (const auto& r : acct.roots) f.add(walks[walkOf.at(r)].found);
    out.first.emplace_back(acct.name, f);
  }
  std::sort(out.first.begin(), out.first.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& w : walks) {
    out.second.small += w.found.small;
    out.second.future += w.found.future;
  }
  return out;
}

// The check per account. The chroot tree holds the accounts' backups, so a missing one (an
// unmounted volume) is an error, not a set of stale accounts.
Result<run::Outcome> perAccount(const std::string& path, const internal::CheckFileAge& args, const Search& s,
                                run::Context& ctx) {
  logging::Logger& log = ctx.log;
  if (auto r = path_helpers::RequireRoot(path); !r) {
    log.Err("check.FileAge: Received error reading root path '{}': {}", path, r.error().text());
    return fail(r.error());
  }
  auto usrCompiled = paths::compileNamePattern(args.UsrPtrn);
  if (!usrCompiled) return fail(usrCompiled.error());
  auto found = accounts::accountHomes(**usrCompiled, path, log);
  if (!found) {
    log.Err("check.FileAge: Received error getting usernames: {}", found.error().text());
    return fail(found.error());
  }
  if (found->empty()) return run::Outcome::noAccount(args.UsrPtrn);
  auto walked = walkHomes(*found, s);
  if (!walked) return fail(walked.error());
  return answerPerAccount(args, s.ageText, s.guard, walked->second, walked->first, s.now, ctx);
}

}  // namespace

Result<std::string> startFileAge(const std::string& root, const internal::CheckFileAge& args,
                                 run::Context& ctx) {
  ctx.log.Debug("check.FileAge: Checking for files matching pattern '{}' under '{}' newer than '{}'.",
                args.FilePtrn, root, text::formatDuration(args.MaxAge));
  ctx.deadline.setPhase(fmt::format("searching '{}'", root));
  std::string path = root;
  if (auto r = path_helpers::RealPath(path); !r) {
    ctx.log.Err("check.FileAge: Received error canonizing root path '{}': {}", root, r.error().text());
    return fail(r.error());
  }
  return path;
}

Result<run::Outcome> FileAge(const std::string& path, const internal::CheckFileAge& args, run::Context& ctx) {
  auto compiled = paths::compileNamePattern(args.FilePtrn);
  if (!compiled) return fail(compiled.error());
  workers::Semaphore sem(args.Workers);  // 0 units: no bound
  const text::Time now = text::nowTime();
  auto minSize = text::parseSize(args.MinSize);  // the validator has read it
  if (!minSize) return fail(minSize.error());
  const Search s{.pattern = std::move(*compiled),
                 .age = args.MaxAge,
                 .ageText = text::formatDuration(args.MaxAge),
                 .now = now,
                 .guard = Guard(*minSize, args.MaxFuture, now),
                 .skip = !args.WalkAll,
                 .sem = &sem,
                 .log = ctx.log};
  if (!args.PerAccount) return wholeTree(path, s, ctx);
  return perAccount(path, args, s, ctx);
}

}  // namespace crate_warden::checks
