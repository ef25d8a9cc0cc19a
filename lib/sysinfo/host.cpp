// SPDX-License-Identifier: MIT
#include "lib/sysinfo/host.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "lib/sysinfo/procfs.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::sysinfo {

Result<int64_t> uptime() {
  struct ::sysinfo si {};
  if (::sysinfo(&si) != 0) return fail(sysError("sysinfo", "", errno));
  return static_cast<int64_t>(si.uptime);
}

bool Host::inContainer() const {
  std::string dockerenv = rootDir_ + (rootDir_.ends_with('/') ? "" : "/") + ".dockerenv";
  if (::access(dockerenv.c_str(), F_OK) == 0) return true;
  auto environ = readTextFile(proc_ + "/1/environ");
  auto cgroup = readTextFile(proc_ + "/self/cgroup");
  return looksLikeContainer(environ ? *environ : "", cgroup ? *cgroup : "");
}

Result<int64_t> Host::bootTime() const {
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  if (inContainer()) {
    auto text = readTextFile(proc_ + "/uptime");
    if (!text) return fail(text.error());
    auto up = parseUptimeSeconds(*text);
    if (!up) return fail(up.error());
    return now - *up;
  }
  auto text = readTextFile(proc_ + "/stat");
  if (!text) {
    if (text.error().errnum() == EACCES || text.error().errnum() == EPERM) {
      auto up = uptime();
      if (!up) return fail(up.error());
      return now - *up;
    }
    return fail(text.error());
  }
  return parseStatBtime(*text);
}

}  // namespace crate_warden::sysinfo
