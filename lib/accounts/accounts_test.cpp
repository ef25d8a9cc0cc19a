// SPDX-License-Identifier: MIT
#include "lib/accounts/accounts.hpp"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden::accounts {
namespace {

using ::testing::HasSubstr;

// Compares name and locked pairs as ordered vectors, so a lost, repeated or reordered entry fails
// as well as a wrong state.
TEST(PermsShadow, KeepsNineFieldLinesWithTheirLockedState) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, bool>> want;
  };
  // The first character of the password field decides alone: "!!", "!*" and "!$6$..." count as
  // locked, while "*", an empty field, a bare hash and "x" do not. The last case needs the trim,
  // or the name would come back with two leading spaces.
  const Case cases[] = {
      {"", {}},
      {"  \n\t\n", {}},
      {"a:!:1:0:99999:7:::\nb:!!:1::::::\nc:!*:1::::::\nd:!$6$salt$hash:1::::::",
       {{"a", true}, {"b", true}, {"c", true}, {"d", true}}},
      {"a:*:1::::::\nb::1::::::\nc:$6$salt$hash:1::::::\nd:x:1::::::",
       {{"a", false}, {"b", false}, {"c", false}, {"d", false}}},
      // 8 and 10 fields are not shadow lines.
      {"eight:!:1:::::\nten:!:1::::::::\nnine:!:1::::::", {{"nine", true}}},
      {"\n  a:!:1::::::  \n", {{"a", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& e : parseShadow(c.text)) got.emplace_back(e.name, e.locked);
    EXPECT_EQ(got, c.want);
  }
}

class PermsUsers : public ::testing::Test {
 protected:
  test::TempDir dir_{"cw_perms_users"};
  // Names asked for through lookup_. As a set it shows which names were looked up, but not how
  // often.
  std::set<std::string> looked_;
  // The third account resolves, but its user ID "12x" is not a number, so it fails one step later
  // than an unknown name does.
  std::map<std::string, Account> db_ = {
      {"a_sqlbackup", {"4242", "4243", "a_sqlbackup", "A", "/home/a_sqlbackup"}},
      {"B_SQLBACKUP", {"4300", "4301", "B_SQLBACKUP", "B", "/home/b"}},
      {"bad_sqlbackup", {"12x", "1", "bad_sqlbackup", "", "/home/bad"}},
  };
  UserLookup lookup_ = [this](const std::string& name) -> Result<Account> {
    looked_.insert(name);
    auto it = db_.find(name);
    if (it == db_.end()) return fail("user: unknown user " + name);
    return it->second;
  };

  Users run(const std::string& shadow) {
    test::writeFile(dir_ / "shadow", shadow, 0600);
    // The pattern ignores case and is anchored at the end: B_SQLBACKUP matches and c_sqlbackupx
    // does not.
    return permsGetUsers(RE2("(?i)_sqlbackup$"), dir_ / "shadow", lookup_);
  }
};

TEST_F(PermsUsers, MatchesNamesAndResolvesThem) {
  auto got =
      run("root:*:1::::::\na_sqlbackup:!:1::::::\nB_SQLBACKUP:$6$x$y:1::::::\nc_sqlbackupx:!:1::::::\n"
          "broken_home::1::::::\n");
  // The streamed text is evaluated only when the check fails, so an empty err is not dereferenced.
  EXPECT_FALSE(got.err) << got.err->text();
  ASSERT_EQ(got.users.size(), 2u);
  const auto& a = got.users.at("a_sqlbackup");
  EXPECT_TRUE(a.locked);
  EXPECT_EQ(a.uid, 4242);
  EXPECT_EQ(a.gid, 4243);
  EXPECT_EQ(a.u.HomeDir, "/home/a_sqlbackup");
  EXPECT_FALSE(got.users.at("B_SQLBACKUP").locked);
  // Names that do not match are never looked up.
  EXPECT_EQ(looked_, (std::set<std::string>{"a_sqlbackup", "B_SQLBACKUP"}));
}

// The errors follow the order of the shadow lines: z_sqlbackup comes before bad_sqlbackup, which
// sorting by name would reverse.
TEST_F(PermsUsers, GathersTheErrorsOfMatchingNamesAndKeepsTheOthers) {
  auto got = run("z_sqlbackup:!:1::::::\na_sqlbackup:*:1::::::\nbad_sqlbackup:*:1::::::\n");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text(), "user: unknown user z_sqlbackup\nstrconv.Atoi: parsing \"12x\": invalid syntax");
  EXPECT_EQ(got.users.size(), 1u);
  EXPECT_TRUE(got.users.contains("a_sqlbackup"));
}

TEST_F(PermsUsers, EmptyFileGivesNoAccountsAndAMissingOneItsOpenError) {
  auto empty = run("");
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.users.empty());

  // This pattern matches any name, so the empty map can only come from the failed open.
  auto missing = permsGetUsers(RE2(".*"), dir_ / "nope", lookup_);
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->text(), "open " + (dir_ / "nope") + ": no such file or directory");
  EXPECT_TRUE(missing.users.empty());
}

// Asks the machine's real account database, so it relies on root having user ID 0.
TEST(PermsLookup, PlatformLookupByName) {
  auto root = lookupUser("root");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->Uid, "0");
  EXPECT_EQ(root->Username, "root");
  auto none = lookupUser("no_such_user_cw");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "user: unknown user no_such_user_cw");
}

}  // namespace
}  // namespace crate_warden::accounts
