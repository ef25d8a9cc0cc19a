// SPDX-License-Identifier: MIT
// slowfs (tests/support/slowfs) mounted for a test: storage that answers slowly or not at all.
// Mount it inside a private mount namespace (runInNamespace): the mount then cannot outlive the
// test, and the destructor resumes, unmounts and ends the daemon on every way out of the test.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

namespace crate_warden::test {

struct SlowFsOptions {
  std::string backing;             ///< the directory served
  std::string mountpoint;          ///< an existing directory
  std::string latency = "0";       ///< per lookup, attribute read, directory read, open and statfs
  std::string subtype = "slowfs";  ///< the mount table shows "fuse.<subtype>"
  bool listTypes = true;           ///< false: listings give every entry DT_UNKNOWN
  bool renumber = false;           ///< true: every attribute read gives a new inode number
  std::string staleUnlisted;       ///< names ending so answer ESTALE unless their directory is being listed
};

class SlowFs {
 public:
  /// Why slowfs cannot run here, "" when it can: /dev/fuse missing, or the daemon not built
  /// (libfuse3-dev missing). Tests skip with this reason.
  static std::string unavailable();

  /// Starts the daemon and waits until the mount answers; nullptr with *why set on failure.
  static std::unique_ptr<SlowFs> mount(const SlowFsOptions& options, std::string* why);

  SlowFs(const SlowFs&) = delete;
  SlowFs& operator=(const SlowFs&) = delete;
  ~SlowFs();

  /// From now on every operation waits unanswered (a caller that is killed gets EINTR).
  void stall();
  /// From now on every operation is taken and never answered, even when its caller is killed:
  /// the caller's thread stays in the kernel until resume().
  void hold();
  /// Operations are answered again, the waiting ones first.
  void resume();

  const std::string& mountpoint() const { return mountpoint_; }

 private:
  SlowFs(pid_t pid, std::string mountpoint) : pid_(pid), mountpoint_(std::move(mountpoint)) {}
  pid_t pid_;
  std::string mountpoint_;
};

/// The path of the built slowfs daemon.
std::string slowFsBinary();

}  // namespace crate_warden::test
