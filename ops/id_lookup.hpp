// SPDX-License-Identifier: MIT
// Users and groups by name, from the platform's databases, with the error texts users know
// from other tools ("user: unknown user NAME").
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "errs/error.hpp"

namespace crate_warden::ops {

/// An account of the user database.
struct UserRecord {
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string name;
  std::string gecos;  // full name
  std::string home;
};

/// The account of the name. "user: unknown user NAME" when the database has no such account,
/// "user: lookup username NAME: CAUSE" when the lookup itself failed.
Result<UserRecord> lookupUser(std::string_view name);

/// The numeric user id of the account name, with the errors of lookupUser.
Result<uid_t> lookupUserId(std::string_view name);

/// The numeric id of the group name. "group: unknown group NAME" when the database has no
/// such group, "group: lookup groupname NAME: CAUSE" when the lookup itself failed.
Result<gid_t> lookupGroupId(std::string_view name);

}  // namespace crate_warden::ops
