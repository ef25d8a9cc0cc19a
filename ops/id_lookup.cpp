// SPDX-License-Identifier: MIT
#include "ops/id_lookup.hpp"

#include <cerrno>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace crate_warden::ops {
namespace {

// Runs a reentrant lookup (getpwnam_r, getgrnam_r) with a buffer that grows while ERANGE says
// it is too small; the strings of the record point into buf. Returns the errno of a failed
// lookup, 0 for found or not found.
template <typename Rec, typename Fn>
int lookup(Fn fn, const std::string& name, Rec& rec, Rec*& found, std::vector<char>& buf) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    int e = fn(name.c_str(), &rec, buf.data(), buf.size(), &found);
    if (e != ERANGE)
      return (e == ENOENT || e == ESRCH || e == EBADF || e == EPERM) && found == nullptr ? 0 : e;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<UserRecord> lookupUser(std::string_view name) {
  std::string n(name);
  struct passwd rec {};
  struct passwd* found = nullptr;
  std::vector<char> buf;
  if (int e = lookup(::getpwnam_r, n, rec, found, buf); e != 0) {
    return fail(fmt::format("user: lookup username {}: {}", n, errnoMessage(e)), e);
  }
  if (found == nullptr) return fail(fmt::format("user: unknown user {}", n));
  return UserRecord{found->pw_uid, found->pw_gid, found->pw_name, found->pw_gecos ? found->pw_gecos : "",
                    found->pw_dir ? found->pw_dir : ""};
}

Result<uid_t> lookupUserId(std::string_view name) {
  auto u = lookupUser(name);
  if (!u) return fail(u.error());
  return u->uid;
}

Result<gid_t> lookupGroupId(std::string_view name) {
  std::string n(name);
  struct group rec {};
  struct group* found = nullptr;
  std::vector<char> buf;
  if (int e = lookup(::getgrnam_r, n, rec, found, buf); e != 0) {
    return fail(fmt::format("group: lookup groupname {}: {}", n, errnoMessage(e)), e);
  }
  if (found == nullptr) return fail(fmt::format("group: unknown group {}", n));
  return found->gr_gid;
}

}  // namespace crate_warden::ops
