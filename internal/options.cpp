// SPDX-License-Identifier: MIT
#include "internal/options.hpp"

#include <algorithm>

namespace crate_warden::internal {

// Finds a subcommand by exact name or alias with a linear search, where the first match in table
// order wins.
const Subcommand* findIn(Subcommands table, std::string_view word) {
  for (const auto& s : table) {
    if (s.name == word || std::ranges::find(s.aliases, word) != s.aliases.end()) return &s;
  }
  return nullptr;
}

}  // namespace crate_warden::internal
