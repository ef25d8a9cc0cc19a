// SPDX-License-Identifier: MIT
// summary-report: the storage summary of the chroot tree, written to a file whose group is set
// to a shared group, and printed.
#pragma once

#include <string>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "lib/logging/logger.hpp"

namespace crate_warden::ops::summary {

/// Measures the filesystem and the tree under root, renders the report and writes it to
/// args.Fpath (by default "stats.txt" in the root's parent directory; the field is filled with
/// the canonical path), giving the file the group args.Grp; prints it unless args.Quiet. Every
/// failure is logged at level Err and returned. With args.PerAccount, the unlocked accounts
/// matching the account pattern (accounts::accountHomes) have their rows after the report.
Result<void> Summary(std::string root, internal::Summary& args, logging::Logger& log);

}  // namespace crate_warden::ops::summary
