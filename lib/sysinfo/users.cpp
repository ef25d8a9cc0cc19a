// SPDX-License-Identifier: MIT
#include "lib/sysinfo/users.hpp"

#include <pwd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace crate_warden::sysinfo {

Result<std::string> lookupUserName(uid_t uid) {
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 && rc != ENOENT && rc != ESRCH)
      return fail(fmt::format("user: lookup userid {}: {}", uid, errnoMessage(rc)), rc);
    if (!found) return fail(fmt::format("user: unknown userid {}", uid));
    return std::string(pw.pw_name);
  }
}

Result<std::string> UserNames::name(uid_t uid) {
  // The lookup runs under the lock: concurrent askers of the same ID wait for its one answer.
  std::lock_guard g(lock_);
  auto it = known_.find(uid);
  if (it == known_.end()) it = known_.emplace(uid, lookup_(uid)).first;
  return it->second;
}

}  // namespace crate_warden::sysinfo
