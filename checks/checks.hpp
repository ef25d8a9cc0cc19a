// SPDX-License-Identifier: MIT
// The five monitoring checks. Each ends the process through Return with its result line on
// every normal outcome, and returns only an error (which the entry routine reports as UNKNOWN).
#pragma once

#include <string>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "lib/logging/logger.hpp"
#include "lib/sysinfo/host.hpp"
#include "lib/sysinfo/mounts.hpp"
#include "lib/sysinfo/procfs.hpp"
#include "run/context.hpp"
#include "run/outcome.hpp"

namespace crate_warden::checks {

/// check-file-age: OK with the number of regular files under root whose base name matches
/// the pattern and that are newer than the age; CRIT when there is none. With --per-account,
/// every unlocked account matching the account pattern (accounts::accountHomes) needs such a
/// file below its home roots: CRIT names the accounts without one, UNKNOWN says that no account
/// matches.
Result<void> FileAge(const std::string& root, internal::CheckFileAge& args, logging::Logger& log);

/// check-filehandlers: the open descriptors of the user's processes (or of all processes)
/// against the soft and hard limits, with five performance-data values. proc is the /proc
/// tree read.
Result<void> FileHandlers(internal::CheckFileHandlers& args, logging::Logger& log,
                          const sysinfo::ProcFs& proc = sysinfo::ProcFs());

/// check-mount: mntPath must be a mount point, of a Ceph type when asked, and writable when a
/// check file is given. table is the mount table read.
Result<void> Mount(const std::string& mntPath, internal::CheckMount& args, logging::Logger& log,
                   const sysinfo::MountTable& table = sysinfo::MountTable());

/// check-min-usage: the filesystem holding root must be used at least to the percentage.
Result<void> MinUsage(const std::string& root, internal::CheckMinUsage& args, logging::Logger& log);

/// check-uptime before its group is validated: its first log line.
Result<void> startUptime(run::Context& ctx);
/// check-uptime: the uptime against the CRIT and optional WARN maxima. host gives the boot time.
Result<run::Outcome> Uptime(const internal::CheckUptime& args, run::Context& ctx,
                            const sysinfo::Host& host = sysinfo::Host());

/// The Ceph type ("cephfs", "rbd", "s3") of a mount with this filesystem type and device, or ""
/// when it is not a Ceph mount. The filesystem type decides before the device.
std::string cephTypeOf(std::string_view fstype, std::string_view device);

}  // namespace crate_warden::checks
