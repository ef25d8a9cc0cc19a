// SPDX-License-Identifier: MIT
#include "lib/sysinfo/users.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace crate_warden::sysinfo {
namespace {

constexpr std::size_t kMaxBuffer = std::size_t{1} << 24;

// One kind of lookup: how its errors name the key ("KIND: unknown UNKNOWN KEY",
// "KIND: lookup LOOKUP KEY: CAUSE") and the sysconf name of its suggested buffer size.
struct Kind {
  std::string_view kind, unknown, lookup;
  int sizeHint;
};
constexpr Kind kUserByName{"user", "user", "username", _SC_GETPW_R_SIZE_MAX};
constexpr Kind kUserById{"user", "userid", "userid", _SC_GETPW_R_SIZE_MAX};
constexpr Kind kGroupByName{"group", "group", "groupname", _SC_GETGR_R_SIZE_MAX};
constexpr Kind kGroupById{"group", "groupid", "groupid", _SC_GETGR_R_SIZE_MAX};

UserRecord userOf(const passwd& pw) {
  return {pw.pw_uid, pw.pw_gid, pw.pw_name ? pw.pw_name : "", pw.pw_gecos ? pw.pw_gecos : "",
          pw.pw_dir ? pw.pw_dir : ""};
}

GroupRecord groupOf(const group& gr) { return {gr.gr_gid, gr.gr_name ? gr.gr_name : ""}; }

// Runs call (getpwnam_r or one of its kin) on arg with a buffer that starts at the size sysconf
// suggests and doubles while the answer is ERANGE; shown is the key as the errors name it. The
// entry is converted while the buffer that holds its strings is alive.
template <typename Rec, typename Out, typename Arg, typename Shown>
Result<Out> find(const Kind& k, const Shown& shown, Arg arg,
                 int (*call)(Arg, Rec*, char*, std::size_t, Rec**), Out (*convert)(const Rec&)) {
  const long hint = ::sysconf(k.sizeHint);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    Rec rec{};
    Rec* found = nullptr;
    const int rc = call(arg, &rec, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr) return convert(*found);
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
      return fail(fmt::format("{}: unknown {} {}", k.kind, k.unknown, shown));
    return fail(fmt::format("{}: lookup {} {}: {}", k.kind, k.lookup, shown, errnoMessage(rc)), rc);
  }
}

}  // namespace

Result<UserRecord> lookupUser(std::string_view name) {
  const std::string n(name);
  return find(kUserByName, n, n.c_str(), ::getpwnam_r, userOf);
}

Result<UserRecord> lookupUserById(uid_t uid) { return find(kUserById, uid, uid, ::getpwuid_r, userOf); }

Result<GroupRecord> lookupGroup(std::string_view name) {
  const std::string n(name);
  return find(kGroupByName, n, n.c_str(), ::getgrnam_r, groupOf);
}

Result<GroupRecord> lookupGroupById(gid_t gid) { return find(kGroupById, gid, gid, ::getgrgid_r, groupOf); }

Result<uid_t> lookupUserId(std::string_view name) {
  auto u = lookupUser(name);
  if (!u) return fail(u.error());
  return u->uid;
}

Result<gid_t> lookupGroupId(std::string_view name) {
  auto g = lookupGroup(name);
  if (!g) return fail(g.error());
  return g->gid;
}

Result<std::string> lookupUserName(uid_t uid) {
  auto u = lookupUserById(uid);
  if (!u) return fail(u.error());
  return std::move(u->name);
}

bool isUnknown(const Error& e) { return errnoOf(e) == 0; }

Result<std::string> UserNames::name(uid_t uid) {
  // The lookup runs under the lock: concurrent askers of the same ID wait for its one answer.
  std::lock_guard g(lock_);
  auto it = known_.find(uid);
  if (it == known_.end()) it = known_.emplace(uid, lookup_(uid)).first;
  return it->second;
}

}  // namespace crate_warden::sysinfo
