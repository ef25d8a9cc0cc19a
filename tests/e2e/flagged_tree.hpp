// SPDX-License-Identifier: MIT
// A tree of flagged backups for the tests of runs that end early or overlap: append-only
// directories of immutable files, old and owned by root, so that cull removes them all and
// permissions fixes them all, each action lifting flags first and putting them back.
#pragma once

#include <string>
#include <vector>

namespace crate_warden::test {

inline constexpr int kFlaggedDirs = 20, kFlaggedFiles = 100;

/// The inode flags of path.
int flagsOf(const std::string& path);
/// Adds the inode flags add to path.
void addFlags(const std::string& path, int add);

/// kFlaggedDirs append-only directories d00… of kFlaggedFiles immutable files f000.bak… each
/// below home, every one dated 2020-01-01.
void flaggedTree(const std::string& home);

struct FlaggedState {
  int files = 0, changedFiles = 0;  // left; of them, handed over to the account
  std::vector<std::string> lifted;  // objects without the flag they were given
};

/// What is left of flaggedTree(home).
FlaggedState flaggedStateOf(const std::string& home);

}  // namespace crate_warden::test
