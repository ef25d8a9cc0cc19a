// SPDX-License-Identifier: MIT
#include "lib/path_helpers/path_helpers.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "lib/sysinfo/users.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::path_helpers {

// Joins, splits and cleans paths as plain text, and builds on that the functions that consult the
// user database and the file system. ExpandHome replaces a leading "~", RealPath adds the working
// directory and cleans, and the existence checks and MakeDirIfNotExist start from RealPath's
// result. Functions taking a std::string& rewrite the caller's path, in some cases even when they
// fail. The one piece of shared state is the current user's home, looked up on first use and kept
// behind a mutex.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!dir.empty() && !name.empty() && dir.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  // A lone "/" is returned whole, because cutting after its slash would give "".
  return slash == std::string_view::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

std::string_view dirName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/a" leaves an empty piece, answered as "/" below; "a//b" leaves "a/", which the loop trims to
  // "a".
  std::string_view dir = p.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? std::string_view("/") : dir;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over by ".."
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // The branch before took a "." that ends the path, so this branch's test can read p[r + 1]
      // without passing the end.
      r += 2;
      // In "../a/.." out is "../a" and dotdot is 2: w walks back from 3 to 2 and out becomes "..".
      // An absolute path with nothing left to drop ignores the "..", so "/.." stays "/".
      if (out.size() > dotdot) {
        // Back up to the "/" before the last element (or to dotdot) and drop both.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps a ".." it cannot resolve, and dotdot moves past it so that the
        // next ".." does not remove it: "../.." stays as it is.
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // No separator goes before the first element; for an absolute path the "/" already in out
      // serves.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  return out.empty() ? "." : out;
}

namespace {

// Joins the non-empty elements with "/" and cleans the result; "" when both are empty.
std::string joinClean(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Joining an empty first element with "/" would turn a relative path into an absolute one.
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(fmt::format("{}/{}", a, b));
}

Result<std::string> homeOfUser(const std::string& name) {
  auto user = sysinfo::lookupUser(name);
  if (!user) return fail(user.error());
  return std::move(user->home);
}

Result<std::string> lookupCurrentHome() {
  auto user = sysinfo::lookupUserById(::getuid());
  if (user) return std::move(user->home);
  // A failing database is reported as such; the environment is consulted only for an id the
  // database does not know.
  if (!sysinfo::isUnknown(user.error())) return fail(user.error());
  // Containers often run under ids the database does not know; the login variables describe
  // the user well enough to find a home.
  const char* name = std::getenv("USER");
  const char* homeVar = std::getenv("HOME");
  if (name != nullptr && homeVar != nullptr) return std::string(homeVar);
  return fail(user.error());
}

struct CurrentUserCache {
  std::mutex mu;
  std::optional<Result<std::string>> home;
};

CurrentUserCache& currentUserCache() {
  static CurrentUserCache cache;
  return cache;
}

Result<std::string> currentHome() {
  auto& cache = currentUserCache();
  std::lock_guard lock(cache.mu);
  // The lock is held during the lookup, so threads arriving together wait for one result. A
  // failure is cached too and returned until forgetCurrentUser clears it.
  if (!cache.home) cache.home = lookupCurrentHome();
  return *cache.home;
}

Error emptyPath() { return Error("empty path"); }

}  // namespace

namespace detail {
void forgetCurrentUser() {
  auto& cache = currentUserCache();
  std::lock_guard lock(cache.mu);
  cache.home.reset();
}
}  // namespace detail

Result<void> ExpandHome(std::string& path) {
  if (path.empty()) return fail(emptyPath());
  if (path[0] != '~') return {};
  const size_t slash = path.find('/');
  // In "~alice/logs" the slash is at 6, so five characters from index 1 give "alice". Without a
  // slash the whole remainder is the name, and "~" alone gives "", meaning the current user.
  const std::string name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string_view rest =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
  auto home = name.empty() ? currentHome() : homeOfUser(name);
  if (!home) return fail(home.error());
  // rest is a view into path; joinClean builds a new string before the assignment replaces what
  // rest points to.
  path = joinClean(*home, rest);
  return {};
}

Result<void> RealPath(std::string& path) {
  if (auto r = ExpandHome(path); !r) return r;
  if (!path.empty() && path[0] == '/') {
    path = cleanPath(path);
    return {};
  }
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small for the directory's name, so it is doubled and the call
  // repeated.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      int err = errno;
      path.clear();
      return fail(sysError("getwd", "", err));
    }
    buf.resize(buf.size() * 2);
  }
  path = joinClean(buf.data(), path);
  return {};
}

Result<bool> RealPathExists(std::string& path) {
  if (auto r = RealPath(path); !r) return fail(r.error());
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT counts as absent. A path below a regular file gives ENOTDIR and is returned as an
  // error.
  if (errno == ENOENT) return false;
  return fail(sysError("stat", path, errno));
}

Result<void> RequireRoot(std::string path) {
  if (auto r = RealPath(path); !r) return r;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("lstat", path, errno));
  return {};
}

ExistsStat RealPathExistsStat(std::string& path) {
  ExistsStat out;
  auto exists = RealPathExists(path);
  if (!exists) {
    out.error = exists.error();
    return out;
  }
  if (!*exists) return out;
  out.exists = true;
  struct stat st;
  // The object can vanish between the two reads; then exists stays true, stat stays empty and
  // error holds the cause.
  if (::stat(path.c_str(), &st) == 0) {
    out.stat = st;
  } else {
    out.error = sysError("stat", path, errno);
  }
  return out;
}

Result<void> makeDirs(std::string_view dir, mode_t mode) {
  std::string d(dir);
  struct ::stat st {};
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", d, ENOTDIR));
  }
  // The recursion climbs to the nearest existing ancestor and creates directories on the way back:
  // with only "/" present, "/a/b" makes "/a" first. It also stops at "." and where dirName returns
  // its own input.
  std::string_view parent = dirName(dir);
  if (parent != "." && parent != dir) {
    if (auto ok = makeDirs(parent, mode); !ok) return ok;
  }
  if (::mkdir(d.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno, and the error must give mkdir's cause.
    const int e = errno;
    // Made meanwhile by someone else, or "x/." after x was made: what counts is a directory.
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", d, e));
  }
  return {};
}

Result<void> MakeDirIfNotExist(std::string path) {
  // Canonicalise first: when that fails, creating the path as given would make a directory
  // somewhere else (a "~name" folder in the working directory) and report success.
  if (auto r = RealPath(path); !r) return r;
  // path is already canonical, so the second pass through RealPath leaves it as it is.
  ExistsStat st = RealPathExistsStat(path);
  if (st.exists && st.stat) {
    if (S_ISDIR(st.stat->st_mode)) return {};
    return fail(fmt::format("path {} exists but is not a directory", path), ENOTDIR);
  }
  // Absent, or its metadata could not be read: the creation decides, and its error tells why.
  return makeDirs(path, 0777);
}

}  // namespace crate_warden::path_helpers
