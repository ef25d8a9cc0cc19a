// SPDX-License-Identifier: MIT
// summary-report: the storage summary of the chroot tree, written to a file whose group is set
// to a shared group, and printed.
#pragma once

#include <string>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "lib/logging/logger.hpp"
#include "ops/summary_report.hpp"

namespace crate_warden::workers {
class Pool;
}

namespace crate_warden::ops {

/// Measures the filesystem and the tree under root, renders the report and writes it to
/// args.Fpath (by default "stats.txt" in the root's parent directory; the field is filled with
/// the canonical path), giving the file the group args.Grp; prints it unless args.Quiet. Every
/// failure is logged at level Err and returned.
Result<void> Summary(std::string root, internal::Summary& args, logging::Logger& log);

/// Walks the tree under root (the root included, links never entered) and fills d.NumDirs,
/// d.NumFiles (regular files), d.TotalSize (every object's own size) and, after a complete walk,
/// d.AvgSize = d.Usage.Used / d.NumFiles (0 without regular files). Directories are read in
/// parallel on pool (null: the shared pool); the totals do not depend on its size. The first
/// failure ends the walk and is returned: a directory that cannot be opened or listed
/// ("open PATH: CAUSE", "readdirent PATH: CAUSE"), an object gone before its metadata was read
/// or whose metadata cannot be read ("lstat PATH: CAUSE").
Result<void> Sizes(summaryData& d, const std::string& root, workers::Pool* pool = nullptr);

}  // namespace crate_warden::ops
