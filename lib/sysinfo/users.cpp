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

// How one kind of lookup names its key in its errors: "KIND: unknown UNKNOWN KEY" and
// "KIND: lookup LOOKUP KEY: CAUSE".
struct Wording {
  std::string_view kind, unknown, lookup;
};
constexpr Wording kUserByName{"user", "user", "username"};
constexpr Wording kUserById{"user", "userid", "userid"};
constexpr Wording kGroupByName{"group", "group", "groupname"};
constexpr Wording kGroupById{"group", "groupid", "groupid"};

UserRecord userOf(const passwd& pw) {
  return {pw.pw_uid, pw.pw_gid, pw.pw_name ? pw.pw_name : "", pw.pw_gecos ? pw.pw_gecos : "",
          pw.pw_dir ? pw.pw_dir : ""};
}

GroupRecord groupOf(const group& gr) { return {gr.gr_gid, gr.gr_name ? gr.gr_name : ""}; }

// Runs call(&rec, buffer, size, &found), a getpwnam_r or one of its kin bound to its key, with
// a buffer that starts at the size sysconf(sizeHint) suggests and doubles while the answer is
// ERANGE. The entry is converted while the buffer that holds its strings is alive.
template <typename Rec, typename Out, typename Key, typename Call>
Result<Out> find(const Wording& w, const Key& key, int sizeHint, Call call, Out (*convert)(const Rec&)) {
  const long hint = ::sysconf(sizeHint);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    Rec rec{};
    Rec* found = nullptr;
    const int rc = call(&rec, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr) return convert(*found);
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
      return fail(fmt::format("{}: unknown {} {}", w.kind, w.unknown, key));
    return fail(fmt::format("{}: lookup {} {}: {}", w.kind, w.lookup, key, errnoMessage(rc)), rc);
  }
}

}  // namespace

Result<UserRecord> lookupUser(std::string_view name) {
  const std::string n(name);
  return find(
      kUserByName, n, _SC_GETPW_R_SIZE_MAX,
      [&](passwd* pw, char* buf, std::size_t len, passwd** res) {
        return ::getpwnam_r(n.c_str(), pw, buf, len, res);
      },
      userOf);
}

Result<UserRecord> lookupUserById(uid_t uid) {
  return find(
      kUserById, uid, _SC_GETPW_R_SIZE_MAX,
      [&](passwd* pw, char* buf, std::size_t len, passwd** res) {
        return ::getpwuid_r(uid, pw, buf, len, res);
      },
      userOf);
}

Result<GroupRecord> lookupGroup(std::string_view name) {
  const std::string n(name);
  return find(
      kGroupByName, n, _SC_GETGR_R_SIZE_MAX,
      [&](group* gr, char* buf, std::size_t len, group** res) {
        return ::getgrnam_r(n.c_str(), gr, buf, len, res);
      },
      groupOf);
}

Result<GroupRecord> lookupGroupById(gid_t gid) {
  return find(
      kGroupById, gid, _SC_GETGR_R_SIZE_MAX,
      [&](group* gr, char* buf, std::size_t len, group** res) {
        return ::getgrgid_r(gid, gr, buf, len, res);
      },
      groupOf);
}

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
