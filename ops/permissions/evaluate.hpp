// SPDX-License-Identifier: MIT
// Evaluation of one account: its home roots (under the chroot root and under "/"), one walk of
// each, and the check of every directory and every backup file found.
//
// Only mismatching results are kept; a path at target is only counted (the report prints the
// count and the mismatches, nothing else needs the matching ones). Their paths are packed into
// an arena: a run may hold a million of them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "lib/logging/logger.hpp"
#include "lib/multierr/multierr.hpp"
#include "lib/workers/workers.hpp"
#include "ops/permissions/accounts.hpp"
#include "ops/permissions/check_fix.hpp"

namespace crate_warden::ops::perms {

/// Append-only storage of texts whose views stay valid while it lives.
class PathArena {
 public:
  std::string_view add(std::string_view s);

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0, cap_ = 0;
};

/// Everything one account's evaluation produced.
struct AccountOutcome {
  uint64_t total = 0;                  // examined paths (at target or not)
  std::deque<PermsResult> mismatched;  // sorted by path (a deque grows without copying)
  std::vector<std::unique_ptr<HomeRoot>> roots;
  PathArena paths;
};

/// What the account evaluations of one run share.
struct EvalContext {
  std::string chrootRoot;
  std::shared_ptr<const RE2> filePtrn;
  Targets targets;
  std::optional<text::Duration> minAge;
  logging::Logger* log = nullptr;
  multierr::MultiError* errs = nullptr;  // walk and check errors
  workers::Semaphore* semaphore = nullptr;
};

/// The home roots of an account, before canonicalisation and existence tests: its home
/// directory joined with the chroot root and with "/" (only "/" when the chroot root is
/// exactly "/"), cleaned, without repeats. None when the home directory is empty or "/" after
/// cleaning: such an account would be handed the whole tree.
std::vector<std::string> homeRootsOf(const std::string& chrootRoot, const std::string& homeDir);

/// Evaluates one account.
AccountOutcome evaluatePermsAsync(const permsUser& user, const EvalContext& ctx);

}  // namespace crate_warden::ops::perms
