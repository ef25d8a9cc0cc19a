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

namespace crate_warden::ops::permissions {

/// Where the operation reads the system's state; tests point these at fixtures.
struct PermsSystem {
  std::string shadowPath = std::string(accounts::kShadowPath);
  std::string protectedHardlinksPath = std::string(sysinfo::kProtectedHardlinksPath);
  accounts::UserLookup lookupUser = accounts::lookupUser;
};

/// Runs the operation under the chroot root. In check mode the process ends with the check
/// result (CRIT when any path mismatches, else OK) unless an error is returned first. Errors
/// met while examining or fixing paths are returned together, in every mode, after the report
/// is written.
Result<void> Permissions(const std::string& chrootRoot, internal::Perms& opts, logging::Logger& log,
                         const PermsSystem& sys = {});

}  // namespace crate_warden::ops::permissions
