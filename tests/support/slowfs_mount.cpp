// SPDX-License-Identifier: MIT
#include "tests/support/slowfs_mount.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#ifndef CW_BINARY_DIR
#error "CW_BINARY_DIR must name the build directory"
#endif

namespace crate_warden::test {
namespace {

using namespace std::chrono_literals;

// Waits up to limit for pid to end; true when it did (and was reaped).
bool reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

std::string slowFsBinary() { return std::string(CW_BINARY_DIR) + "/tests/support/slowfs"; }

std::string SlowFs::unavailable() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return fmt::format("/dev/fuse is not usable here: {}", std::strerror(errno));
  if (::access(slowFsBinary().c_str(), X_OK) != 0) return "slowfs was not built (libfuse3-dev missing)";
  return "";
}

std::unique_ptr<SlowFs> SlowFs::mount(const SlowFsOptions& o, std::string* why) {
  struct ::stat before {};
  if (::stat(o.mountpoint.c_str(), &before) != 0) {
    *why = fmt::format("stat {}: {}", o.mountpoint, std::strerror(errno));
    return nullptr;
  }
  const std::string bin = slowFsBinary();
  pid_t pid = ::fork();
  if (pid < 0) {
    *why = fmt::format("fork: {}", std::strerror(errno));
    return nullptr;
  }
  if (pid == 0) {
    // A test process that dies without its destructors still takes the mount down with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::vector<const char*> argv{bin.c_str(), "--latency", o.latency.c_str(), "--subtype",
                                  o.subtype.c_str()};
    if (!o.listTypes) argv.push_back("--no-types");
    if (o.renumber) argv.push_back("--renumber");
    if (!o.staleUnlisted.empty()) {
      argv.push_back("--stale-unlisted");
      argv.push_back(o.staleUnlisted.c_str());
    }
    argv.insert(argv.end(), {o.backing.c_str(), o.mountpoint.c_str(), nullptr});
    ::execv(bin.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  std::unique_ptr<SlowFs> fs(new SlowFs(pid, o.mountpoint));
  // Mounted once the mount point is another device; the daemon may also give up.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    struct ::stat now {};
    if (::stat(o.mountpoint.c_str(), &now) == 0 && now.st_dev != before.st_dev) return fs;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      fs->pid_ = -1;
      *why = fmt::format("slowfs ended before its mount answered (status {:#x})", status);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= until) {
      *why = "slowfs did not mount within 10 s";
      return nullptr;
    }
    std::this_thread::sleep_for(10ms);
  }
}

void SlowFs::stall() { ::kill(pid_, SIGUSR1); }
void SlowFs::hold() { ::kill(pid_, SIGRTMIN + 5); }
void SlowFs::resume() { ::kill(pid_, SIGUSR2); }

SlowFs::~SlowFs() {
  if (pid_ > 0) {
    resume();
    ::kill(pid_, SIGTERM);  // the daemon unmounts and ends
    if (!reapWithin(pid_, 5s)) {
      ::kill(pid_, SIGKILL);
      reapWithin(pid_, 5s);
    }
  }
  // Whatever the daemon left (a killed daemon leaves its mount behind, unconnected).
  ::umount2(mountpoint_.c_str(), MNT_DETACH);
}

}  // namespace crate_warden::test
