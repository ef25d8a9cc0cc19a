// SPDX-License-Identifier: MIT
// The options of every pattern a user gives for names: the file patterns of check-file-age,
// cull and permissions, and the account pattern.
#pragma once

#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "errs/error.hpp"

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

/// The pattern compiled with namePatternOptions(), or the one error text every command gives
/// for a pattern that does not compile: "error parsing regexp: " and RE2's reason with the
/// offending part ("error parsing regexp: missing ): (").
inline Result<std::shared_ptr<const RE2>> compileNamePattern(std::string_view pattern) {
  auto re =
      std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), namePatternOptions());
  if (!re->ok()) return fail(Error("error parsing regexp: " + re->error()));
  return re;
}

}  // namespace crate_warden::paths
