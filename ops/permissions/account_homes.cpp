// SPDX-License-Identifier: MIT
#include "ops/permissions/account_homes.hpp"

#include <algorithm>

#include "ops/permissions/evaluate.hpp"

namespace crate_warden::ops::permissions {

// Filters in two stages: permsGetUsers selects the accounts, then each candidate from homeRootsOf
// must exist, not be "/" and not repeat an earlier one.
Result<std::vector<checks::AccountRoots>> accountHomes(const RE2& usrPtrn, const std::string& chrootRoot,
                                                       logging::Logger& log, const std::string& shadowPath,
                                                       const UserLookup& lookup) {
  Users users = permsGetUsers(usrPtrn, shadowPath, lookup);
  // A lookup error ends the call before any account is handled, so no partial list is returned.
  if (users.err) return fail(*users.err);
  std::vector<checks::AccountRoots> out;
  for (const auto& [name, u] : users.users) {
    if (u.locked) {
      log.Debug("ops.accountHomes: Account '{}' is locked; skipping it.", name);
      continue;
    }
    checks::AccountRoots acct{name, {}};
    const std::vector<std::string> candidates = homeRootsOf(chrootRoot, u.u.HomeDir);
    if (candidates.empty())
      log.Warning("ops.accountHomes: Home directory '{}' of user '{}' is empty or '/'; it has no home root.",
                  u.u.HomeDir, name);
    // Taken by value because candidates is const and a kept root is moved into the account.
    for (std::string root : candidates) {
      if (!homeRootExists(root, "ops.accountHomes", log)) continue;
      if (root == "/") {
        log.Warning("ops.accountHomes: Path root '/' of user '{}' is the whole tree; skipping.", name);
        continue;
      }
      // Candidates can coincide; keeping the first stops one tree from being listed twice for an
      // account.
      if (std::find(acct.roots.begin(), acct.roots.end(), root) == acct.roots.end())
        acct.roots.push_back(std::move(root));
    }
    // Reached even when no root was kept, so an unlocked account without a usable home still
    // appears, with an empty list.
    out.push_back(std::move(acct));
  }
  return out;
}

}  // namespace crate_warden::ops::permissions
