// SPDX-License-Identifier: MIT
#include "lib/sysinfo/host.hpp"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "lib/sysinfo/procfs.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::sysinfo {

// Derives uptime, boot time and the usable CPU count from system calls and /proc texts. bootTime
// asks inContainer first, since the answer picks the source: the uptime text subtracted from the
// current time, or the btime line of stat. uptime() steps in only when reading stat is denied;
// other failures go back to the caller.
Result<int64_t> uptime() {
  struct ::sysinfo si {};
  if (::sysinfo(&si) != 0) return fail(sysError("sysinfo", "", errno));
  return static_cast<int64_t>(si.uptime);
}

unsigned usableCpus() {
  // A mask as large as the kernel's CPU numbers reach; a larger one is needed only on machines
  // of more than 1,024 possible CPUs, where the fixed cpu_set_t answers EINVAL.
  for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, so that the test below sees the error of sched_getaffinity and not
    // one left by the release.
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(std::max(count, 1));
    // EINVAL is taken as a mask too short, so n doubles, from 1024 up to 65536; another error goes
    // straight to the fallback.
    if (err != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

bool Host::inContainer() const {
  std::string dockerenv = rootDir_ + (rootDir_.ends_with('/') ? "" : "/") + ".dockerenv";
  if (::access(dockerenv.c_str(), F_OK) == 0) return true;
  auto environ = readTextFile(proc_ + "/1/environ");
  auto cgroup = readTextFile(proc_ + "/self/cgroup");
  // A file that cannot be read counts as empty text, so it gives no sign of a container instead of
  // an error.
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
