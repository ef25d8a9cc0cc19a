// SPDX-License-Identifier: MIT
// summary-report: the storage summary of the chroot tree, written to a file whose group is set
// to a shared group, and printed.
#pragma once

#include <sys/types.h>

#include <string>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "lib/logging/logger.hpp"
#include "run/context.hpp"
#include "run/outcome.hpp"

namespace crate_warden::ops::summary {

/// What summary-report finds before its group is validated.
struct SummaryStart {
  std::string root;  // the canonical root
  gid_t gid;         // the group the report file gets (args.Grp)
};
/// summary-report before its group is validated: its first log line, the group looked up, the
/// canonical root, and args.Fpath filled in (by default "stats.txt" in the root's parent
/// directory) and made canonical, as the validator sees it.
Result<SummaryStart> startSummary(const std::string& root, internal::Summary& args, run::Context& ctx);

/// Measures the filesystem and the tree under the canonical root, renders the report and writes
/// it to args.Fpath, giving the file the group; prints it unless args.Quiet. Every failure is
/// logged at level Err and returned. With args.PerAccount, the unlocked accounts matching the
/// account pattern (accounts::accountHomes) have their rows after the report.
Result<run::Outcome> Summary(const SummaryStart& start, const internal::Summary& args, run::Context& ctx);

}  // namespace crate_warden::ops::summary
