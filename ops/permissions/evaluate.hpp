// SPDX-License-Identifier: MIT
// Evaluation of one account: its home roots (under the chroot root and under "/"), one walk of
// each, and the check of every directory and every backup file found.
//
// Only mismatching results are kept; a path at target is only counted (the report prints the
// count and the mismatches, nothing else needs the matching ones). They are kept in a
// PermsStore (store.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "lib/logging/logger.hpp"
#include "lib/multierr/multierr.hpp"
#include "lib/workers/workers.hpp"
#include "ops/permissions/check_fix.hpp"
#include "ops/permissions/store.hpp"

namespace crate_warden::ops::permissions {

/// Everything one account's evaluation produced.
struct AccountOutcome {
  uint64_t total = 0;                 // examined paths (at target or not)
  std::unique_ptr<PermsStore> store;  // the mismatching results, sorted by path; null if none
};

/// The paths whose immutable or append-only target (the age rules) cannot be enforced because
/// their filesystem keeps no inode flags (CephFS through ceph-fuse, most FUSE filesystems), per
/// filesystem. Safe for concurrent use.
class UnenforcedFlags {
 public:
  /// One filesystem: the first home root in path order met on it, and the number of paths.
  struct Filesystem {
    std::string homeRoot;
    uint64_t paths = 0;
  };
  /// Counts a path of home root homeRoot on the filesystem of device dev.
  void add(uint64_t dev, std::string_view homeRoot);
  /// The filesystems met, ordered by their home root.
  std::vector<Filesystem> filesystems() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, Filesystem> byDev_;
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
  UnenforcedFlags* unenforced = nullptr;  // null: not counted
};

/// Evaluates one account: walks its home roots and checks every path found, on the calling
/// thread (the operation runs one account per task of the shared pool; the walk below it spreads
/// over the pool too), and returns when the account is done. The name is the account task's, as
/// its log lines ("ops.evaluatePermsAsync: ...") call it; it does not return before its work ends.
AccountOutcome evaluatePermsAsync(const permsUser& user, const EvalContext& ctx);

}  // namespace crate_warden::ops::permissions
