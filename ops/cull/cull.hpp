// SPDX-License-Identifier: MIT
// cull: removes backup files older than an age below the chroot tree, lifting the inode flags
// that would stop the removal; as a dry run or a check it only finds them. Optionally leaves a
// JSON report of every matched file.
#pragma once

#include <string>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "lib/logging/logger.hpp"

namespace crate_warden::ops::cull {

/// Runs cull on the tree at root with the options of args (--check sets --dry-run in args;
/// --report-dir is replaced by its canonical form). Returns the first error that ended the run
/// or the errors of the search or the removals together. A check run that gets through ends
/// the process with WARN (old files exist) or OK and does not return.
Result<void> Cull(const std::string& root, internal::Cull& args, logging::Logger& log);

}  // namespace crate_warden::ops::cull
