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

}  // namespace
}  // namespace crate_warden::internal
