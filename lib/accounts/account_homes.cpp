// SPDX-License-Identifier: MIT
#include "lib/accounts/account_homes.hpp"

#include <algorithm>

#include "lib/path_helpers/path_helpers.hpp"

namespace crate_warden::accounts {

std::vector<std::string> homeRootsOf(const std::string& chrootRoot, const std::string& homeDir) {
  std::vector<std::string> roots;
  const std::string home = path_helpers::cleanPath(homeDir);
  if (homeDir.empty() || home == "/" || home == ".") return roots;
  std::vector<std::string> bases;
  if (chrootRoot == "/") {
    bases = {"/"};
  } else {
    bases = {chrootRoot, "/"};
  }
  for (const auto& base : bases) {
    std::string root = path_helpers::cleanPath(base + "/" + homeDir);
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
  }
  return roots;
}

bool homeRootExists(std::string& root, std::string_view who, logging::Logger& log) {
  auto exists = path_helpers::RealPathExists(root);
  if (!exists) {
    log.Warning("{}: Received error checking path existence for '{}': {}", who, root, exists.error().text());
    return false;
  }
  if (!*exists) log.Debug("{}: Path root '{}' does not exist; skipping.", who, root);
  return *exists;
}

Result<std::vector<AccountRoots>> accountHomes(const RE2& usrPtrn, const std::string& chrootRoot,
                                               logging::Logger& log, const std::string& shadowPath,
                                               const UserLookup& lookup) {
  Users users = permsGetUsers(usrPtrn, shadowPath, lookup);
  if (users.err) return fail(*users.err);
  std::vector<AccountRoots> out;
  for (const auto& [name, u] : users.users) {
    if (u.locked) {
      log.Debug("ops.accountHomes: Account '{}' is locked; skipping it.", name);
      continue;
    }
    AccountRoots acct{name, {}};
    const std::vector<std::string> candidates = homeRootsOf(chrootRoot, u.u.HomeDir);
    if (candidates.empty())
      log.Warning("ops.accountHomes: Home directory '{}' of user '{}' is empty or '/'; it has no home root.",
                  u.u.HomeDir, name);
    for (std::string root : candidates) {
      if (!homeRootExists(root, "ops.accountHomes", log)) continue;
      if (root == "/") {
        log.Warning("ops.accountHomes: Path root '/' of user '{}' is the whole tree; skipping.", name);
        continue;
      }
      if (std::find(acct.roots.begin(), acct.roots.end(), root) == acct.roots.end())
        acct.roots.push_back(std::move(root));
    }
    out.push_back(std::move(acct));
  }
  return out;
}

}  // namespace crate_warden::accounts
