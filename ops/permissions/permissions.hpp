// SPDX-License-Identifier: MIT
// The permissions operation: for every customer account, bring owner, group, mode and the
// immutable/append-only flags of its backup directories and files to their targets, with a
// mismatch report; or only report (dry run), or only check (a monitoring result).
#pragma once

#include <string>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "lib/accounts/accounts.hpp"
#include "lib/logging/logger.hpp"
#include "lib/sysinfo/procfs.hpp"
#include "run/context.hpp"
#include "run/outcome.hpp"

namespace crate_warden::ops::permissions {

/// Where the operation reads the system's state; tests point these at fixtures.
struct PermsSystem {
  std::string shadowPath = std::string(accounts::kShadowPath);
  std::string protectedHardlinksPath = std::string(sysinfo::kProtectedHardlinksPath);
  accounts::UserLookup lookupUser = accounts::lookupUser;
};

/// The first step of a run, before its options are validated: logs the start.
Result<void> startPermissions(run::Context& ctx);

/// Runs the operation under the chroot root with the validated options opts (--check sets
/// --dry-run in opts). Errors met while examining or fixing paths are returned together, in
/// every mode, after the report is written. Otherwise the answer: for a check CRIT when any
/// path mismatches, else OK (UNKNOWN when no account matches); WARN for fixes that a filesystem
/// did not keep or that could not be pinned; completed for a fix or dry run that got through;
/// stopped when the deadline ended the run (its hooks' state is kept in ctx).
Result<run::Outcome> Permissions(const std::string& chrootRoot, internal::Perms& opts, run::Context& ctx,
                                 const PermsSystem& sys = {});

}  // namespace crate_warden::ops::permissions
