// SPDX-License-Identifier: MIT
// The only file that sees the generated header, so a new stamp recompiles just this one.
#include "version/build_stamp.hpp"
#include "version/version.hpp"

namespace crate_warden::version {

BuildValues currentBuildValues() {
  return BuildValues{
      .sourceControl = stamp::kSourceControl,
      .version = stamp::kTag,
      .commitHash = stamp::kHash,
      .commitShort = stamp::kShortHash,
      .numCommitsAfterTag = stamp::kPostTagCommits,
      .isDirty = stamp::kDirty,
      .buildTime = stamp::kTime,
      .buildUser = stamp::kUser,
      .buildSudoUser = stamp::kSudoUser,
      .buildHost = stamp::kHost,
  };
}

}  // namespace crate_warden::version
