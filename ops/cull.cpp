// SPDX-License-Identifier: MIT
// cull.
//
// The files are removed in trees that customers write to while the run goes on, as root. A hit
// is therefore never removed by its path: the hits, sorted by path, are cut into batches that
// end at a directory boundary where they can; each batch runs as one pool task with a
// safefs::ParentCache, so a directory is resolved once (beneath the root, no symbolic link in
// any component) and pins each of its entries by the identity the search recorded. The pinning
// statx also answers two questions without another call: whether the file is still old (a
// customer may have written it again since the search; it is then kept) and whether any of
// the immutable, append-only and verity flags is set (only then is the file opened, through
// the verified descriptor, to lift them). The entry is then unlinked in the pinned parent.
// An object that vanished or was replaced since the search is skipped like a vanished one.
#include "ops/cull.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "checks/funcs.hpp"
#include "internal/validate.hpp"
#include "lib/fsutils/fs_attrs.hpp"
#include "lib/multierr/multierr.hpp"
#include "lib/paths/fs_search.hpp"
#include "lib/paths/path_helpers.hpp"
#include "lib/safefs/safefs.hpp"
#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"
#include "ops/cull_report.hpp"
#include "ops/id_lookup.hpp"
#include "ops/report_file.hpp"

namespace crate_warden::ops {
namespace {

// A batch is cut at about this many hits (more when a directory's run of hits goes on, up to
// four times as many): enough to keep a task's per-task cost small, few enough that a large
// run still spreads over the pool.
constexpr std::size_t kBatchMax = 512;

std::string_view parentOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Half-open ranges of hit indices, one task each.
std::vector<std::pair<std::size_t, std::size_t>> batches(std::span<const paths::FsSearchResult> hits,
                                                         unsigned threads) {
  const std::size_t n = hits.size();
  const std::size_t size =
      std::clamp<std::size_t>(n / (4 * std::size_t{std::max(1u, threads)}), 1, kBatchMax);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = std::min(n, begin + size);
    const std::size_t limit = std::min(n, begin + 4 * size);
    while (end < limit && parentOf(hits[end - 1].Path) == parentOf(hits[end].Path)) ++end;
    out.emplace_back(begin, end);
    begin = end;
  }
  return out;
}

// True when the modification time of st still lies more than age before now.
bool stillOld(const struct statx& st, const text::Time& now, text::Duration age) {
  const __int128 elapsed = static_cast<__int128>(now.sec - st.stx_mtime.tv_sec) * 1'000'000'000 +
                           (now.nsec - static_cast<int64_t>(st.stx_mtime.tv_nsec));
  return elapsed > age.count();
}

bool isGone(const Error& e) { return isNotExist(e) || safefs::isChanged(e); }

class Remover {
 public:
  Remover(logging::Logger& log, const text::Time& now, text::Duration age)
      : log_(log), now_(now), age_(age) {}

  // Removes one hit; the error that it logged, or nothing when the file is gone or kept.
  std::optional<Error> remove(safefs::ParentCache& cache, const paths::FsSearchResult& hit) const {
    const std::string_view path = hit.Path;
    auto obj = cache.pin(path, paths::identityOf(hit));
    if (!obj) {
      if (isGone(obj.error())) return gone(path);
      return failed("ops.Cull: Received error getting filesystem attributes for file '{}': {}", path,
                    obj.error());
    }
    if (!stillOld(obj->stat(), now_, age_)) {
      log_.Debug("ops.Cull: File '{}' was modified since the search and is no longer old. Ignoring.", path);
      return std::nullopt;
    }
    if (mayHaveFlags(obj->stat())) {
      if (auto e = liftFlags(*obj, path)) return e;
    }
    if (auto removed = obj->remove(); !removed) {
      if (isGone(removed.error())) return gone(path);
      return failed("ops.Cull: Received error removing file '{}': {}", path, removed.error());
    }
    return std::nullopt;
  }

  // Gives every hit the error of a root that could not be opened for the removals.
  std::optional<Error> rootFailed(const paths::FsSearchResult& hit, const Error& e) const {
    if (isGone(e)) return gone(hit.Path);
    return failed("ops.Cull: Received error getting filesystem attributes for file '{}': {}", hit.Path, e);
  }

 private:
  static constexpr uint64_t kStopFlags = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_VERITY;

  // The flags that stop a removal are only looked at when statx says one is set, or cannot say.
  static bool mayHaveFlags(const struct statx& st) {
    constexpr uint64_t needed = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if ((st.stx_attributes_mask & needed) != needed) return true;
    return (st.stx_attributes & st.stx_attributes_mask & kStopFlags) != 0;
  }

  std::optional<Error> gone(std::string_view path) const {
    log_.Debug("ops.Cull: File '{}' disappeared before culling. Ignoring.", path);
    return std::nullopt;
  }

  std::optional<Error> failed(logging::FormatAt<std::string_view&, const std::string&> format,
                              std::string_view path, const Error& e) const {
    log_.Err(format, path, e.text());
    return e;
  }

  // Clears immutable, append-only and verity through the pinned object's descriptor. A
  // filesystem without inode flags lets the removal go on.
  std::optional<Error> liftFlags(safefs::Object& obj, std::string_view path) const {
    std::optional<Error> readErr, writeErr;
    auto done = obj.withFlagsFd([&](int fd) -> Result<void> {
      auto attrs = fsutils::GetAttrs(fd);
      if (!attrs) {
        if (isNotSupported(attrs.error())) return {};
        readErr = attrs.error();
        return fail(attrs.error());
      }
      if (!attrs->AppendOnly && !attrs->VerityProtected && !attrs->Immutable) return {};
      attrs->AppendOnly = attrs->VerityProtected = attrs->Immutable = false;
      auto applied = fsutils::Apply(&*attrs, fd);
      if (!applied) writeErr = applied.error();
      return applied;
    });
    if (done) return std::nullopt;
    if (writeErr)
      return failed("ops.Cull: Received error setting filesystem attributes for file '{}': {}", path,
                    *writeErr);
    if (!readErr && isGone(done.error())) return gone(path);
    return failed("ops.Cull: Received error getting filesystem attributes for file '{}': {}", path,
                  done.error());
  }

  logging::Logger& log_;
  text::Time now_;
  text::Duration age_;
};

// Removes every hit (sorted by path) on the pool, at most sem's units at once; the errors in
// hit order.
std::vector<Error> removeAll(std::span<const paths::FsSearchResult> hits, const std::string& root,
                             const Remover& remover, workers::Semaphore& sem) {
  std::vector<std::optional<Error>> errors(hits.size());
  // The root of the removals is the search's canonical root; a root that is itself the one hit
  // (a single file) is reached from its directory.
  std::string canon = root;
  (void)paths::RealPath(canon);
  const bool singleFile = hits.size() == 1 && std::string_view(hits[0].Path) == canon;
  std::string_view dir = singleFile ? parentOf(canon) : std::string_view(canon);
  std::string base(dir.empty() ? std::string_view("/") : dir);
  auto opened = safefs::Root::open(base);
  if (!opened) {
    for (std::size_t i = 0; i < hits.size(); ++i) errors[i] = remover.rootFailed(hits[i], opened.error());
  } else {
    const safefs::Root& safeRoot = *opened;
    workers::TaskGroup group;
    const auto cuts = batches(hits, workers::Pool::shared().threads());
    group.forEach(cuts.size(), 1, [&](std::size_t b) {
      safefs::ParentCache cache(safeRoot);
      for (std::size_t i = cuts[b].first; i < cuts[b].second; ++i) {
        workers::SemaphoreGuard unit(sem);
        errors[i] = remover.remove(cache, hits[i]);
      }
    });
    group.wait();
  }
  std::vector<Error> out;
  for (auto& e : errors) {
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

// Writes the report into the (canonicalised) report directory; the steps in their order, each
// failure logged with its message.
Result<void> writeReport(internal::Cull& args, std::string_view namePart, const paths::FsSearchCriteria& crit,
                         std::span<const paths::FsSearchResult> removed, logging::Logger& log) {
  std::string& dir = *args.SumReportDir;
  auto logged = [&]<typename... A>(logging::FormatAt<A...> f, const Error& e, A&&... a) -> Result<void> {
    log.Err(f, std::forward<A>(a)...);
    return fail(e);
  };
  const std::string asGiven = dir;
  if (auto ok = paths::RealPath(dir); !ok) {
    return logged("ops.Cull: Received error canonizing summary directory '{}': {}", ok.error(), asGiven,
                  ok.error().text());
  }
  auto uid = lookupUserId(args.SumReportUsr);
  if (!uid) {
    return logged("ops.Cull: Received error looking up user '{}': {}", uid.error(), args.SumReportUsr,
                  uid.error().text());
  }
  auto gid = lookupGroupId(args.SumReportGrp);
  if (!gid) {
    return logged("ops.Cull: Received error looking up group '{}': {}", gid.error(), args.SumReportGrp,
                  gid.error().text());
  }
  const mode_t dmode = text::modeToUnix(args.SumReportDmode);
  if (auto ok = makeDirs(dir, dmode); !ok) {
    return logged("ops.Cull: Received error ensuring summary parent dir '{}': {}", ok.error(), dir,
                  ok.error().text());
  }
  if (auto ok = chmodPath(dir, dmode); !ok) {
    return logged("ops.Cull: Received error setting mode {} ('{}') on report dir '{}': {}", ok.error(),
                  args.SumReportDmode, text::formatMode(args.SumReportDmode), dir, ok.error().text());
  }
  if (auto ok = chownPath(dir, *uid, *gid); !ok) {
    return logged("ops.Cull: Received error chowning report dir '{}' to {}:{}: {}", ok.error(), dir, *uid,
                  *gid, ok.error().text());
  }
  const std::string path = fmt::format("{}{}cullsummary{}_{}.json", dir, dir.ends_with('/') ? "" : "/",
                                       namePart, std::time(nullptr));
  fmt::memory_buffer buf;
  if (auto ok = renderCullReport(buf, crit, removed); !ok) {
    return logged("ops.Cull: Received error templating report: {}", ok.error(), ok.error().text());
  }
  ReportWriteOptions opt;
  opt.createMode = text::modeToUnix(args.SumReportFmode);
  opt.mode = opt.createMode;
  opt.uid = *uid;
  opt.gid = *gid;
  auto written = writeReportFile(path, std::string_view(buf.data(), buf.size()), opt);
  if (!written) {
    const Error& e = written.error().error;
    switch (written.error().step) {
      case ReportStep::Chmod:
        return logged("ops.Cull: Received error setting mode {} ('{}') on report '{}': {}", e,
                      args.SumReportFmode, text::formatMode(args.SumReportFmode), path, e.text());
      case ReportStep::Chown:
        return logged("ops.Cull: Received error chowning summary report '{}' to {}:{}: {}", e, path, *uid,
                      *gid, e.text());
      case ReportStep::Parents:
      case ReportStep::Write:
        break;
    }
    return logged("ops.Cull: Received error writing summary report '{}': {}", e, path, e.text());
  }
  return {};
}

}  // namespace

Result<void> Cull(const std::string& root, internal::Cull& args, logging::Logger& log) {
  const text::Time now = text::nowTime();
  log.Info("ops.Cull: Now culling root path '{}'.", root);
  if (auto ok = internal::Validate(args); !ok) {
    log.Err("ops.Cull: Received error validating args: {}", ok.error().text());
    return ok;
  }
  workers::Semaphore sem(args.Workers);
  RE2::Options reOpts;
  reOpts.set_log_errors(false);
  auto pattern = std::make_shared<const RE2>(args.FilePtrn, reOpts);
  if (!pattern->ok()) {
    Error e(pattern->error());
    log.Err("ops.Cull: Received error compiling filename pattern '{}': {}", args.FilePtrn, e.text());
    return fail(e);
  }

  paths::FsSearchCriteria crit;
  crit.Root = root;
  crit.NoMatch = false;
  crit.NoMismatch = true;
  crit.TargetType = 0;
  crit.NoFiles = false;
  crit.FollowSymlinks = false;
  crit.BasePtrn = pattern;
  crit.Age = args.MaxAge;
  crit.AgeType = paths::TimeModified;
  crit.OlderThan = true;
  crit.Now = now;

  multierr::MultiError errs;
  paths::FsSearchOutcome found = paths::SearchFsPaths(crit, &sem);
  for (const auto& e : found.errors) errs.AddError(e);
  if (!errs.IsEmpty()) {
    log.Err("ops.Cull: Received error(s) while building file list: {}", errs.Error());
    return fail(errs.toError());
  }
  std::vector<paths::FsSearchResult>& hits = found.hits;
  auto byPath = [](const paths::FsSearchResult& a, const paths::FsSearchResult& b) {
    return std::string_view(a.Path) < std::string_view(b.Path);
  };
  if (!std::is_sorted(hits.begin(), hits.end(), byPath)) std::sort(hits.begin(), hits.end(), byPath);
  log.Debug("ops.Cull: Found {} matching files.", hits.size());

  std::string_view namePart;
  if (args.Check) {
    args.DryRun = true;
    namePart = "chk";
  }

  if (!args.DryRun) {
    Remover remover(log, now, args.MaxAge);
    for (auto& e : removeAll(hits, root, remover, sem)) errs.AddError(e);
    if (!errs.IsEmpty()) {
      log.Err("ops.Cull: Received error(s) while removing files: {}", errs.Error());
      return fail(errs.toError());
    }
  }

  if (args.SumReportDir) {
    if (auto ok = writeReport(args, namePart, crit, hits, log); !ok) return ok;
  }

  if (args.DryRun) {
    log.Info("ops.Cull: Would cull {} files from root path '{}' (DRY RUN).", hits.size(), root);
  } else {
    log.Info("ops.Cull: Finished culling {} files from root path '{}'.", hits.size(), root);
  }

  if (args.Check) {
    const std::string age = text::formatDuration(args.MaxAge);
    if (!hits.empty()) {
      checks::Return(checks::StatWarn, fmt::format("There are {} matching files under {} older than {}.",
                                                   hits.size(), root, age));
    }
    checks::Return(checks::StatOK,
                   fmt::format("There are no matching files under {} older than {}.", root, age));
  }
  return {};
}

}  // namespace crate_warden::ops
