// SPDX-License-Identifier: MIT
// Account discovery: the customer accounts are the shadow entries whose login name matches the
// account pattern; the locked state comes from the shadow entry, everything else from the
// account database.
//
// Only the name and the locked state of a shadow line are kept. The password field is looked
// at for its first character and never copied, logged or returned, and the file's text is
// wiped before the reader returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "errs/error.hpp"

namespace crate_warden::accounts {

inline constexpr std::string_view kShadowPath = "/etc/shadow";

/// What the account lookup returned: user ID and primary group ID as decimal text, the user
/// name, the full name and the home directory.
struct Account {
  std::string Uid;
  std::string Gid;
  std::string Username;
  std::string Name;
  std::string HomeDir;
};

/// One matching account.
struct permsUser {
  bool locked = false;
  Account u;
  int64_t uid = 0;
  int64_t gid = 0;
};

/// A login name of the shadow file and whether its password field begins with "!".
struct ShadowEntry {
  std::string name;
  bool locked = false;
};

/// The entries of a shadow file's text: the text is trimmed and split at line feeds; a line
/// that does not have exactly 9 colon-separated fields is left out.
std::vector<ShadowEntry> parseShadow(std::string_view text);

/// Looks an account up by name. "user: unknown user NAME" when there is none;
/// "user: lookup username NAME: CAUSE" when the database fails.
using UserLookup = std::function<Result<Account>(const std::string& name)>;
/// The platform's lookup (getpwnam_r).
Result<Account> lookupUser(const std::string& name);

/// The result of discovery: the accounts by user name, and an error when one occurred. With
/// the read error of the shadow file the map is empty; with a MultiError of the names that
/// did not resolve, the map holds those that did.
struct Users {
  std::map<std::string, permsUser> users;
  std::optional<Error> err;
};

/// Finds the accounts whose shadow name matches ptrn (unanchored).
Users permsGetUsers(const RE2& ptrn, const std::string& shadowPath = std::string(kShadowPath),
                    const UserLookup& lookup = lookupUser);

}  // namespace crate_warden::accounts
