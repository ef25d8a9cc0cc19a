// SPDX-License-Identifier: MIT
// The customer accounts and their home roots: the home directory of an account below the
// chroot root and below "/", canonical and existing. Shared by the permissions operation and by
// the runs that look below every account's homes (check-file-age and summary-report with
// --per-account).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "errs/error.hpp"
#include "lib/accounts/accounts.hpp"
#include "lib/logging/logger.hpp"

namespace crate_warden::accounts {

/// A customer account with its home roots (canonical, existing, none of them "/").
struct AccountRoots {
  std::string name;
  std::vector<std::string> roots;
};

/// The home roots of an account, before canonicalisation and existence tests: its home
/// directory joined with the chroot root and with "/" (only "/" when the chroot root is
/// exactly "/"), cleaned, without repeats. None when the home directory is empty or "/" after
/// cleaning: such an account would be handed the whole tree.
std::vector<std::string> homeRootsOf(const std::string& chrootRoot, const std::string& homeDir);

/// Canonicalises the candidate home root root in place and tells whether it exists. A failed
/// check is logged as a warning, a missing root at debug level, both under the prefix who
/// ("ops.evaluatePermsAsync").
bool homeRootExists(std::string& root, std::string_view who, logging::Logger& log);

/// The accounts of the shadow file at shadowPath whose name matches usrPtrn, sorted by name;
/// locked accounts are left out (logged at debug level). Each account's home roots are its
/// home directory below chrootRoot and below "/" (homeRootsOf), canonical, that exist; a root
/// that is "/" is skipped with a warning, as is an account whose home is empty or "/" (it
/// keeps no root). The error of permsGetUsers when it has one.
Result<std::vector<AccountRoots>> accountHomes(const RE2& usrPtrn, const std::string& chrootRoot,
                                               logging::Logger& log,
                                               const std::string& shadowPath = std::string(kShadowPath),
                                               const UserLookup& lookup = lookupUser);

}  // namespace crate_warden::accounts
