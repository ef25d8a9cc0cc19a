// SPDX-License-Identifier: MIT
#include "ops/permissions/report.hpp"

#include <iterator>
#include <string>

#include "lib/fsutils/fs_attrs.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/text/text.hpp"
#include "ops/report_file.hpp"

namespace crate_warden::ops::permissions {
namespace {

// "(uid:gid, 432/0o660 (-rw-rw----), ----i-----------------)"
void appendState(fmt::memory_buffer& out, int64_t uid, int64_t gid, text::FileMode mode, bool supportsAttrs,
                 uint32_t flags) {
  std::string flagText;
  if (supportsAttrs) {
    fsutils::FsAttrs a = fsutils::fromWord(flags);
    flagText = fsutils::String(&a);
  } else {
    // Without attribute support the flags word is not read at all, so both states of an entry get
    // the same flag text.
    flagText = fsutils::String(nullptr);
  }
  fmt::format_to(std::back_inserter(out), "({}:{}, {}/{} ({}), {})", uid, gid, mode, text::formatOctal(mode),
                 text::formatMode(mode), flagText);
}

}  // namespace

// The list copies the span, not what it points to: the pointer array and the results behind it
// must outlive the list. Each visit starts again from the first result.
MismatchList MismatchList::of(std::span<const PermsResult* const> results) {
  return {results.size(), [results](const Visitor& visit) {
            for (const PermsResult* r : results)
              if (!visit(*r)) return false;
            return true;
          }};
}

Result<void> renderPermsReport(const std::function<Result<void>(std::string_view)>& write,
                               const internal::Perms& opts, uint64_t total, const MismatchList& mismatched) {
  // A threshold, not a cap: it is compared after a whole entry is appended, so a piece can exceed
  // 262144 bytes by part of one entry.
  constexpr std::size_t kPiece = 1 << 18;
  fmt::memory_buffer out;
  // Refers to the buffer itself, not to a position in it, so it stays usable after out.clear().
  auto it = std::back_inserter(out);
  const uint64_t m = mismatched.size;
  std::string older = opts.MinAge ? " older than " + text::formatDuration(*opts.MinAge) : std::string();
  if (m == 0) {
    fmt::format_to(it, "\n{} total paths{} are OK.\n", total, older);
    return write(std::string_view(out.data(), out.size()));
  }
  // The subtraction is unsigned, so mismatched.size must not exceed total: 10 paths with 3
  // mismatched give "7 paths of 10 total paths".
  fmt::format_to(it, "\n{} paths of {} total paths{} are OK.\nThe following {} paths are mismatched:\n\n\n",
                 total - m, total, older, m);
  // Starts as success and keeps the last write's result, which is how a failure inside the visitor
  // reaches the code after the walk.
  Result<void> written;
  mismatched.forEach([&](const PermsResult& r) {
    // Escaped and bounded: a name with a line feed cannot forge an entry, and a path of any
    // depth takes at most a few kilobytes.
    fmt::format_to(it, "{} {}:\n\t", r.FsType(), text::displayPath(r.Path));
    appendState(out, r.CurrentUid, r.CurrentGid, r.CurrentMode, r.SupportsAttrs, r.CurrentFlags);
    fmt::format_to(it, " does not match ");
    appendState(out, r.TargetUid, r.TargetGid, r.TargetMode, r.SupportsAttrs, r.TargetFlags);
    fmt::format_to(it, "!\n");
    if (r.SharedInode) fmt::format_to(it, "\tIt has more than one link; its owner is not changed.\n");
    if (out.size() >= kPiece) {
      written = write(std::string_view(out.data(), out.size()));
      out.clear();
    }
    // A failed write ends the walk here, before further results are rendered.
    return written.has_value();
  });
  if (!written) return written;
  // Sends what is left since the last full piece; for a short report that is everything, heading
  // included.
  return write(std::string_view(out.data(), out.size()));
}

// Appends to out without clearing it. The sink cannot report a failure, so the result is dropped.
void renderPermsReport(fmt::memory_buffer& out, const internal::Perms& opts, uint64_t total,
                       const MismatchList& mismatched) {
  (void)renderPermsReport(
      [&](std::string_view piece) -> Result<void> {
        out.append(piece.data(), piece.data() + piece.size());
        return {};
      },
      opts, total, mismatched);
}

// With no paths examined or no report file named, this succeeds without touching any file.
Result<void> writePermsReport(internal::Perms& opts, uint64_t total, const MismatchList& mismatched) {
  if (total == 0 || opts.ReportFile.empty()) return {};
  if (auto canon = path_helpers::RealPath(opts.ReportFile); !canon) return fail(canon.error());
  ReportWriteOptions opt;
  opt.dirCreateMode = 0700;
  opt.createMode = 0600;
  opt.keepExisting = true;
  // Entries are rendered while the file is being written, so the full report text is never held in
  // memory.
  auto written = writeReportFile(
      opts.ReportFile,
      [&](const ReportSink& sink) { return renderPermsReport(sink, opts, total, mismatched); }, opt);
  if (!written) return fail(written.error().error);
  return {};
}

}  // namespace crate_warden::ops::permissions
