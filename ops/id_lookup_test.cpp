// SPDX-License-Identifier: MIT
#include "ops/id_lookup.hpp"

#include <gtest/gtest.h>

namespace crate_warden::ops {
namespace {

// The strings of the record must outlive the lookup's own buffer.
TEST(IdLookup, KnownNamesFromThePlatformDatabases) {
  auto root = lookupUser("root");
  // Ends the test on failure, before the lines below dereference a result that holds no record.
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  EXPECT_EQ(root->name, "root");
  EXPECT_FALSE(root->home.empty());
  EXPECT_EQ(lookupUserId("root").value(), 0u);
  EXPECT_EQ(lookupGroupId("root").value(), 0u);
}

// Relies on neither name existing on the machine that runs the tests.
TEST(IdLookup, UnknownNames) {
  EXPECT_EQ(lookupUser("no_such_user_cw").error().text(), "user: unknown user no_such_user_cw");
  // lookupUserId hands on the error of lookupUser unchanged, so both give the same text.
  EXPECT_EQ(lookupUserId("no_such_user_cw").error().text(), "user: unknown user no_such_user_cw");
  EXPECT_EQ(lookupGroupId("no_such_group_cw").error().text(), "group: unknown group no_such_group_cw");
}

}  // namespace
}  // namespace crate_warden::ops
