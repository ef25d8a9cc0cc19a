// SPDX-License-Identifier: MIT
// The walk behind the storage summary: how many directories and regular files a tree holds and
// how many bytes its objects take.
#pragma once

#include <string>
#include <vector>

#include "errs/error.hpp"
#include "ops/summary/report.hpp"

namespace crate_warden::workers {
class Pool;
}

namespace crate_warden::ops::summary {

/// Walks the tree under root (the root included, links never entered) and fills d.NumDirs,
/// d.NumFiles (regular files), d.TotalSize (every object's own size, but 0 for a directory whose
/// size is the bytes below it, as on CephFS: each byte counts once) and, after a complete walk,
/// d.AvgSize = d.Usage.Used / d.NumFiles (0 without regular files). Directories are read in
/// parallel on pool (null: the shared pool); the totals do not depend on its size. The first
/// failure ends the walk and is returned: a directory that cannot be opened or listed
/// ("open PATH: CAUSE", "readdirent PATH: CAUSE"), an object gone before its metadata was read
/// or whose metadata cannot be read ("lstat PATH: CAUSE").
Result<void> Sizes(summaryData& d, const std::string& root, workers::Pool* pool = nullptr);

/// Fills the same fields as Sizes from the recursive statistics CephFS keeps for the directory
/// root (lib/sysinfo/ceph_stats.hpp) instead of a walk: d.NumDirs (root included), d.NumFiles
/// (every object that is not a directory), d.TotalSize (their sizes, as Sizes adds them on
/// CephFS) and d.AvgSize. The
/// counts trail writes by seconds. A root that is not a directory on CephFS is an error ("The
/// root path 'ROOT' is not on CephFS: ..."), as is a failed open or read ("open ROOT: CAUSE",
/// "getxattr NAME ROOT: CAUSE").
Result<void> Rstats(summaryData& d, const std::string& root);

/// Sizes, and in the same walk each account's share: homes[i] are the directories of
/// accounts[i] (canonical, below root or root itself). An object counts for the account whose
/// home holds it (the innermost, where one home lies in another; a home given to two accounts,
/// for the first of them), a home's own directory entry included; an object in no home counts
/// for none. The totals are those of Sizes.
Result<void> SizesPerAccount(summaryData& d, const std::string& root, std::vector<accountUsage>& accounts,
                             const std::vector<std::vector<std::string>>& homes, workers::Pool* pool = nullptr);

/// Each account's share from the recursive statistics of its homes (files: ceph.dir.rfiles,
/// bytes: ceph.dir.rbytes, newest: ceph.dir.rctime): one read per home, whatever the tree's
/// size. A home that no longer exists adds nothing; any other failure is returned.
Result<void> RstatsPerAccount(std::vector<accountUsage>& accounts, const std::vector<std::vector<std::string>>& homes);

}  // namespace crate_warden::ops::summary
