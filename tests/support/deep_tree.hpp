// SPDX-License-Identifier: MIT
// Trees that no single path can name: a chain of directories whose relative path is longer
// than PATH_MAX, built from descriptors as a customer could (create short, move beneath).
#pragma once

#include <string>

namespace crate_warden::test {

/// Creates `levels` nested directories below base (which must exist), each named by 255
/// copies of `fill`, and writes `file` with `content` into the deepest one. Returns the chain's
/// path relative to base (without the file). Aborts on failure.
std::string makeDeepChain(const std::string& base, int levels, char fill, const std::string& file = "",
                          const std::string& content = "");

}  // namespace crate_warden::test
