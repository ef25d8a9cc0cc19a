// SPDX-License-Identifier: MIT
// The options of every pattern a user gives for names: the file patterns of check-file-age,
// cull and permissions, and the account pattern.
#pragma once

#include <re2/re2.h>

namespace crate_warden::paths {

/// RE2's defaults plus dot_nl: "." also matches a line feed, so a base name or an account
/// name is one unit and "^.*\.bak$" matches "db\n2020.bak" (without it, a line feed in a name
/// would hide a backup from culling, counting and the permission rules). RE2 does not log
/// compile errors itself: callers report them.
inline RE2::Options namePatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_dot_nl(true);
  return o;
}

}  // namespace crate_warden::paths
