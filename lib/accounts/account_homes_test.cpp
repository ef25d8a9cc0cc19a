// SPDX-License-Identifier: MIT
#include "lib/accounts/account_homes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace crate_warden::accounts {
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

}  // namespace
}  // namespace crate_warden::accounts
