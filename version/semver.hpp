// SPDX-License-Identifier: MIT
// Semantic versions with a leading "v" (Semantic Versioning 2.0.0 for the parts):
// "v" MAJOR [ "." MINOR [ "." PATCH ] ] [ "-" PRERELEASE ] [ "+" BUILD ].
#pragma once

#include <string>
#include <string_view>

namespace crate_warden::version::semver {

/// True when v is a valid v-prefixed semantic version. Numeric identifiers (the three
/// numbers and all-digit pre-release identifiers) have no leading zeros; identifiers are
/// non-empty runs of [0-9A-Za-z-].
bool isValid(std::string_view v);

/// "vMAJOR.MINOR.PATCH" plus "-PRERELEASE" when there is one; missing numbers become 0 and
/// the build part is dropped. "" when v is not valid.
std::string canonical(std::string_view v);

/// "vMAJOR.MINOR", a missing minor number being 0. "" when v is not valid.
std::string majorMinor(std::string_view v);

}  // namespace crate_warden::version::semver
