// SPDX-License-Identifier: MIT
#include "ops/permissions/report.hpp"

#include <iterator>
#include <string>

#include "lib/fsutils/fs_attrs.hpp"
#include "lib/paths/path_helpers.hpp"
#include "lib/text/text.hpp"
#include "ops/report_file.hpp"

namespace crate_warden::ops::perms {
namespace {

// "(uid:gid, 432/0o660 (-rw-rw----), ----i-----------------)"
void appendState(fmt::memory_buffer& out, int64_t uid, int64_t gid, text::FileMode mode, bool supportsAttrs,
                 uint32_t flags) {
  std::string flagText;
  if (supportsAttrs) {
    fsutils::FsAttrs a = fsutils::fromWord(flags);
    flagText = fsutils::String(&a);
  } else {
    flagText = fsutils::String(nullptr);
  }
  fmt::format_to(std::back_inserter(out), "({}:{}, {}/{} ({}), {})", uid, gid, mode, text::formatOctal(mode),
                 text::formatMode(mode), flagText);
}

}  // namespace

void renderPermsReport(fmt::memory_buffer& out, const internal::Perms& opts, uint64_t total,
                       std::span<const PermsResult* const> mismatched) {
  auto it = std::back_inserter(out);
  const uint64_t m = mismatched.size();
  std::string older = opts.MinAge ? " older than " + text::formatDuration(*opts.MinAge) : std::string();
  if (m == 0) {
    fmt::format_to(it, "\n{} total paths{} are OK.\n", total, older);
    return;
  }
  fmt::format_to(it, "\n{} paths of {} total paths{} are OK.\nThe following {} paths are mismatched:\n\n\n",
                 total - m, total, older, m);
  for (const PermsResult* r : mismatched) {
    fmt::format_to(it, "{} {}:\n\t", r->FsType(), r->Path);
    appendState(out, r->CurrentUid, r->CurrentGid, r->CurrentMode, r->SupportsAttrs, r->CurrentFlags);
    fmt::format_to(it, " does not match ");
    appendState(out, r->TargetUid, r->TargetGid, r->TargetMode, r->SupportsAttrs, r->TargetFlags);
    fmt::format_to(it, "!\n");
  }
}

Result<void> writePermsReport(internal::Perms& opts, uint64_t total,
                              std::span<const PermsResult* const> mismatched) {
  if (total == 0 || opts.ReportFile.empty()) return {};
  if (auto canon = paths::RealPath(opts.ReportFile); !canon) return fail(canon.error());
  fmt::memory_buffer out;
  renderPermsReport(out, opts, total, mismatched);
  ReportWriteOptions wo;
  wo.parentMode = 0700;
  wo.createMode = 0600;
  auto written = writeReportFile(opts.ReportFile, std::string_view(out.data(), out.size()), wo);
  if (!written) return fail(written.error().error);
  return {};
}

}  // namespace crate_warden::ops::perms
