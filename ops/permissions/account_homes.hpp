// SPDX-License-Identifier: MIT
// The customer accounts and their home roots for a check that looks below the homes
// (check-file-age --per-account): found as the permissions operation finds them.
#pragma once

#include <string>
#include <vector>

#include <re2/re2.h>

#include "checks/checks.hpp"
#include "errs/error.hpp"
#include "lib/logging/logger.hpp"
#include "ops/permissions/accounts.hpp"

namespace crate_warden::ops::permissions {

/// The accounts of the shadow file at shadowPath whose name matches usrPtrn, sorted by name;
/// locked accounts are left out (logged at debug level). Each account's home roots are its
/// home directory below chrootRoot and below "/" (homeRootsOf), canonical, that exist; a root
/// that is "/" is skipped with a warning, as is an account whose home is empty or "/" (it
/// keeps no root). The error of permsGetUsers when it has one.
Result<std::vector<checks::AccountRoots>> accountHomes(const RE2& usrPtrn, const std::string& chrootRoot,
                                                       logging::Logger& log,
                                                       const std::string& shadowPath = std::string(kShadowPath),
                                                       const UserLookup& lookup = lookupUser);

}  // namespace crate_warden::ops::permissions
