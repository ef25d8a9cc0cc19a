// SPDX-License-Identifier: MIT
// The path helpers moved down to lib/path_helpers, below safefs. A few files of checks/, cmd/,
// ops/cull and the search still include them by their former place; this header goes when
// they include lib/path_helpers/path_helpers.hpp.
#pragma once

#include "lib/path_helpers/path_helpers.hpp"
