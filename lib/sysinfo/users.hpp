// SPDX-License-Identifier: MIT
// Users and groups from the platform's databases (getpwnam_r, getpwuid_r, getgrnam_r,
// getgrgid_r), with the error texts users know from other tools ("user: unknown user NAME"),
// and a cache of user names by ID.
//
// Every lookup starts with the buffer size that sysconf suggests and doubles it while the
// library answers ERANGE, up to 16 MiB: a group with thousands of members or a long full name
// does not fit a few kilobytes. One rule tells a missing entry from a failed lookup: no entry
// with an answer of 0, ENOENT, ESRCH, EBADF or EPERM (the answers getpwnam(3) lists for a name
// or ID that is not there) is a missing entry; any other answer is a failure. The error of a
// missing entry carries no errno; that of a failure carries the lookup's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "errs/error.hpp"

namespace crate_warden::sysinfo {

/// An account of the user database.
struct UserRecord {
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string name;
  std::string gecos;  // full name
  std::string home;
};

/// A group of the group database.
struct GroupRecord {
  gid_t gid = 0;
  std::string name;
};

/// The account of the name: "user: unknown user NAME" when there is none,
/// "user: lookup username NAME: CAUSE" when the lookup fails.
Result<UserRecord> lookupUser(std::string_view name);
/// The account of the ID: "user: unknown userid UID", "user: lookup userid UID: CAUSE".
Result<UserRecord> lookupUserById(uid_t uid);
/// The group of the name: "group: unknown group NAME", "group: lookup groupname NAME: CAUSE".
Result<GroupRecord> lookupGroup(std::string_view name);
/// The group of the ID: "group: unknown groupid GID", "group: lookup groupid GID: CAUSE".
Result<GroupRecord> lookupGroupById(gid_t gid);

/// The ID of the account name, with the errors of lookupUser.
Result<uid_t> lookupUserId(std::string_view name);
/// The ID of the group name, with the errors of lookupGroup.
Result<gid_t> lookupGroupId(std::string_view name);
/// The name of the account ID, with the errors of lookupUserById.
Result<std::string> lookupUserName(uid_t uid);

/// For an error of the lookups above: true when the database has no such entry, false when the
/// lookup itself failed.
bool isUnknown(const Error& e);

/// A thread-safe cache in front of a lookup: each distinct ID is looked up once, and its
/// answer (name or error) is kept for the cache's lifetime.
class UserNames {
 public:
  using Lookup = std::function<Result<std::string>(uid_t)>;
  explicit UserNames(Lookup lookup = lookupUserName) : lookup_(std::move(lookup)) {}

  Result<std::string> name(uid_t uid);

 private:
  Lookup lookup_;
  std::mutex lock_;
  std::map<uid_t, Result<std::string>> known_;
};

}  // namespace crate_warden::sysinfo
