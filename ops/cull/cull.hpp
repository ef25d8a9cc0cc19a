// SPDX-License-Identifier: MIT
// cull: removes backup files older than an age below the chroot tree, lifting the inode flags
// that would stop the removal; as a dry run or a check it only finds them. Optionally leaves a
// JSON report of every matched file.
#pragma once

#include <string>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "lib/logging/logger.hpp"
#include "lib/text/text.hpp"
#include "run/context.hpp"
#include "run/outcome.hpp"

namespace crate_warden::ops::cull {

/// The first step of a run on the tree at root, before its options are validated: logs the
/// start and returns the run's reference time (what "older than" is measured from).
Result<text::Time> startCull(const std::string& root, run::Context& ctx);

/// Runs cull on the tree at root with the validated options of args, from the reference time
/// now (--check sets --dry-run in args; --report-dir is replaced by its canonical form).
/// Returns the first error that ended the run or the errors of the search or the removals
/// together; otherwise the answer: WARN when old files exist or some were left in place, OK
/// for a check that found none, completed for a removal or dry run that got through, stopped
/// when the deadline ended the run (its hooks' state is kept in ctx).
Result<run::Outcome> Cull(const std::string& root, internal::Cull& args, const text::Time& now,
                          run::Context& ctx);

}  // namespace crate_warden::ops::cull
