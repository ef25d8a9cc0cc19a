// SPDX-License-Identifier: MIT
#include "lib/accounts/accounts.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/multierr/multierr.hpp"
#include "lib/sysinfo/unique_fd.hpp"
#include "lib/sysinfo/users.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::accounts {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The whole file, or the open/read error naming the path. The caller wipes the text.
Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  sysinfo::UniqueFd owned(fd);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::explicit_bzero(text.data(), text.size());
      ::explicit_bzero(buf, sizeof buf);
      return fail(sysError("read", path, e));
    }
    if (n == 0) break;
    // Grow by hand so that no copy of the text is left behind in freed memory.
    if (text.size() + static_cast<std::size_t>(n) > text.capacity()) {
      std::string bigger;
      bigger.reserve(2 * (text.size() + static_cast<std::size_t>(n)));
      bigger.append(text);
      ::explicit_bzero(text.data(), text.size());
      text.swap(bigger);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  return text;
}

Result<int64_t> parseId(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return fail(fmt::format("strconv.Atoi: parsing \"{}\": {}", s,
                            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return v;
}

}  // namespace

std::vector<ShadowEntry> parseShadow(std::string_view text) {
  std::vector<ShadowEntry> out;
  text = trim(text);
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string_view fields[2];
    std::size_t count = 0;
    for (std::size_t f = 0;; ++count) {
      std::size_t colon = line.find(':', f);
      if (count < 2) fields[count] = line.substr(f, colon == std::string_view::npos ? colon : colon - f);
      if (colon == std::string_view::npos) break;
      f = colon + 1;
    }
    if (count + 1 != 9) continue;
    out.push_back({std::string(fields[0]), !fields[1].empty() && fields[1].front() == '!'});
  }
  return out;
}

Result<Account> lookupUser(const std::string& name) {
  auto u = sysinfo::lookupUser(name);
  if (!u) return fail(u.error());
  return Account{std::to_string(u->uid), std::to_string(u->gid), std::move(u->name), std::move(u->gecos),
                 std::move(u->home)};
}

Users permsGetUsers(const RE2& ptrn, const std::string& shadowPath, const UserLookup& lookup) {
  Users out;
  auto text = readWhole(shadowPath);
  if (!text) {
    out.err = text.error();
    return out;
  }
  std::vector<ShadowEntry> entries = parseShadow(*text);
  ::explicit_bzero(text->data(), text->size());

  // The lookups read local files: one after the other on this thread is as fast as a pool.
  multierr::MultiError errs;
  for (auto& e : entries) {
    if (!RE2::PartialMatch(e.name, ptrn)) continue;
    auto acct = lookup(e.name);
    if (!acct) {
      errs.AddError(acct.error());
      continue;
    }
    permsUser u;
    u.locked = e.locked;
    u.u = std::move(*acct);
    auto uid = parseId(u.u.Uid);
    if (!uid) {
      errs.AddError(uid.error());
      continue;
    }
    auto gid = parseId(u.u.Gid);
    if (!gid) {
      errs.AddError(gid.error());
      continue;
    }
    u.uid = *uid;
    u.gid = *gid;
    std::string key = u.u.Username;
    out.users.insert_or_assign(std::move(key), std::move(u));
  }
  if (!errs.IsEmpty()) out.err = errs.toError();
  return out;
}

}  // namespace crate_warden::accounts
