// SPDX-License-Identifier: MIT
// The five monitoring checks. Each runs in two steps around the validation of its option group
// (the subcommand's row validates it): start… does what the validator must see done first and
// hands the check what it found (a canonical path); the check itself returns its answer, or an
// error, which the entry routine reports as UNKNOWN.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "lib/logging/logger.hpp"
#include "lib/sysinfo/host.hpp"
#include "lib/sysinfo/mounts.hpp"
#include "lib/sysinfo/procfs.hpp"
#include "run/context.hpp"
#include "run/outcome.hpp"

namespace crate_warden::checks {

/// check-file-age before its group is validated: its first log line and the canonical root,
/// which it returns.
Result<std::string> startFileAge(const std::string& root, const internal::CheckFileAge& args,
                                 run::Context& ctx);
/// check-file-age: OK with the number of regular files under the canonical root path whose base
/// name matches the pattern and that are newer than the age; CRIT when there is none. With
/// --per-account, every unlocked account matching the account pattern (accounts::accountHomes)
/// needs such a file below its home roots: CRIT names the accounts without one, UNKNOWN says
/// that no account matches.
Result<run::Outcome> FileAge(const std::string& path, const internal::CheckFileAge& args, run::Context& ctx);

/// check-filehandlers before its group is validated: its first log line; the hard limits
/// default to the soft ones.
Result<void> startFileHandlers(internal::CheckFileHandlers& args, run::Context& ctx);
/// check-filehandlers: the open descriptors of the user's processes (or of all processes)
/// against the soft and hard limits, with five performance-data values. proc is the /proc
/// tree read.
Result<run::Outcome> FileHandlers(const internal::CheckFileHandlers& args, run::Context& ctx,
                                  const sysinfo::ProcFs& proc = sysinfo::ProcFs());

/// What check-mount finds before its group is validated.
struct MountStart {
  std::string mount;     // the canonical mount path
  std::string checkRel;  // the check file relative to it, lexically clean ("" without one)
  std::chrono::steady_clock::time_point start;  // the first system call on the mount
};
/// check-mount before its group is validated: its first log line, the canonical mount path,
/// and the check file (args.Fpath) joined to it and made canonical, as the validator sees it.
Result<MountStart> startMount(const std::string& mntPath, internal::CheckMount& args, run::Context& ctx);
/// check-mount: the mount must be a mount point, of a Ceph type when asked, and writable when a
/// check file is given. table is the mount table read.
Result<run::Outcome> Mount(const MountStart& mount, const internal::CheckMount& args, run::Context& ctx,
                           const sysinfo::MountTable& table = sysinfo::MountTable());

/// check-min-usage before its group is validated: its first log line and the canonical root,
/// which it returns.
Result<std::string> startMinUsage(const std::string& root, run::Context& ctx);
/// check-min-usage: the filesystem holding the canonical root path must be used at least to the
/// percentage.
Result<run::Outcome> MinUsage(const std::string& path, const internal::CheckMinUsage& args,
                              run::Context& ctx);

/// check-uptime before its group is validated: its first log line.
Result<void> startUptime(run::Context& ctx);
/// check-uptime: the uptime against the CRIT and optional WARN maxima. host gives the boot time.
Result<run::Outcome> Uptime(const internal::CheckUptime& args, run::Context& ctx,
                            const sysinfo::Host& host = sysinfo::Host());

/// The Ceph type ("cephfs", "rbd", "s3") of a mount with this filesystem type and device, or ""
/// when it is not a Ceph mount. The filesystem type decides before the device.
std::string cephTypeOf(std::string_view fstype, std::string_view device);

}  // namespace crate_warden::checks
