// SPDX-License-Identifier: MIT
// User names of user IDs, each looked up once per run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "errs/error.hpp"

namespace crate_warden::sysinfo {

/// The user database lookup of one ID: its name, "user: unknown userid UID" when the database
/// has no such user, "user: lookup userid UID: CAUSE" when the lookup fails.
Result<std::string> lookupUserName(uid_t uid);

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
