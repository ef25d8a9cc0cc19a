// SPDX-License-Identifier: MIT
#include "internal/options.hpp"

#include <set>

#include <gtest/gtest.h>

namespace crate_warden::internal {
namespace {

TEST(Subcommands, EveryRowNamesItsWordsGroupAndOperation) {
  std::set<std::string_view> words;
  Args args;
  for (const auto& s : subcommands()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(words.insert(s.name).second);
    for (auto a : s.aliases) EXPECT_TRUE(words.insert(a).second) << a;
    EXPECT_TRUE(static_cast<bool>(s.run));
    EXPECT_EQ(s.group(args).typeName, s.constGroup(args).typeName);
    EXPECT_EQ(findSubcommand(s.name), &s);
  }
  EXPECT_EQ(findSubcommand("prune"), findSubcommand("cull"));
  EXPECT_EQ(findSubcommand("xyzzy"), nullptr);
}

// The permission-bits rule is a row's business: a mode option added without it would take
// "660" for the mode 0o1224 again.
TEST(Subcommands, EveryModeOptionCarriesTheModeRule) {
  Args args;
  int modes = 0;
  for (const auto& s : subcommands()) {
    for (const auto& f : s.group(args).fields) {
      if (f.kind() != Kind::kMode) continue;
      SCOPED_TRACE(f.info->longName);
      EXPECT_EQ(f.info->rules, kModeRule);
      ++modes;
    }
  }
  EXPECT_EQ(modes, 5);  // cull's two report modes, permissions' two, summary-report's one
}

}  // namespace
}  // namespace crate_warden::internal
