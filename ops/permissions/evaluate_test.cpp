// SPDX-License-Identifier: MIT
#include "ops/permissions/evaluate.hpp"

#include <gtest/gtest.h>

namespace crate_warden::ops::perms {
namespace {

TEST(PermsHomeRoots, UnderTheChrootRootAndUnderTheRootOnce) {
  struct Case {
    std::string chroot, home;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/data/chroot/", "/home/x", {"/data/chroot/home/x", "/home/x"}},
      {"/", "/home/x", {"/home/x"}},
      {"//", "/home/x", {"/home/x"}},  // "//" is not "/" as text, but names the same tree
      {"/data/chroot", "home/x/", {"/data/chroot/home/x", "/home/x"}},
      // A home that is the whole tree is never a home root.
      {"/data/chroot", "", {}},
      {"/data/chroot", "/", {}},
      {"/data/chroot", "/x/../", {}},
      {"/data/chroot", ".", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chroot + " + " + c.home);
    EXPECT_EQ(homeRootsOf(c.chroot, c.home), c.want);
  }
}

TEST(PermsPathArena, KeepsEveryTextWhereItWas) {
  PathArena arena;
  std::vector<std::pair<std::string_view, std::string>> kept;
  for (int i = 0; i < 20000; ++i) {
    std::string s(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26));
    kept.emplace_back(arena.add(s), s);
  }
  std::string big(3 << 20, 'z');  // larger than a block
  kept.emplace_back(arena.add(big), big);
  for (const auto& [view, text] : kept) ASSERT_EQ(view, text);
}

}  // namespace
}  // namespace crate_warden::ops::perms
