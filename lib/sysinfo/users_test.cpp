// SPDX-License-Identifier: MIT
#include "lib/sysinfo/users.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/ns_run.hpp"

namespace crate_warden::sysinfo {
namespace {

// Fixture databases with one entry too long for the buffer a lookup starts with in each.
test::NsOptions fixtureAccounts() {
  // Builds "m0000,m0001,...,m4999". Every name is 5 bytes, so with the commas the list takes 5000
  // * 6 - 1 = 29999 bytes.
  std::string crowd;
  for (int i = 0; i < 5000; ++i) crowd += fmt::format("{}m{:04}", i == 0 ? "" : ",", i);
  test::NsOptions o;
  // The IDs are spread so that a mix-up shows: alice's user ID 1001 is no group's ID, and her
  // primary group 1002 is named staff. The full name of wide needs over 40000 bytes, so a buffer
  // starting at 1024 has to double to 65536 before the entry fits.
  o.passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "alice:x:1001:1002:Alice Liddell:/home/alice:/bin/sh\n"
      "wide:x:1003:1003:" +
      std::string(40000, 'w') + ":/home/wide:/bin/sh\n";
  o.group = "root:x:0:\nstaff:x:1002:alice\ncrowd:x:1004:" + crowd + "\n";
  return o;
}

// A lookup's answer on one line: the record, or the error's text and whether it says the
// entry is missing.
std::string shownError(const Error& e) {
  // The class is printed beside the text because the two can go wrong separately: isUnknown looks
  // at the errno the error carries, not at its wording.
  return fmt::format("{} ({})", e.text(), isUnknown(e) ? "unknown" : "failed");
}
// The two overloads for records are preferred to the template below, which takes the results that
// fmt prints directly: IDs and names.
std::string shown(const Result<UserRecord>& r) {
  if (!r) return shownError(r.error());
  // Keeps the 40000-byte name of wide out of the expected texts and failure messages; only its
  // length is shown, as "<40000 bytes>".
  const std::string gecos = r->gecos.size() > 40 ? fmt::format("<{} bytes>", r->gecos.size()) : r->gecos;
  return fmt::format("{} {} {} '{}' {}", r->uid, r->gid, r->name, gecos, r->home);
}
std::string shown(const Result<GroupRecord>& r) {
  return r ? fmt::format("{} {}", r->gid, r->name) : shownError(r.error());
}
template <typename T>
std::string shown(const Result<T>& r) {
  return r ? fmt::format("{}", *r) : shownError(r.error());
}

// The answer of the lookup function named `lookup` for key, on one line.
std::string answer(std::string_view lookup, const std::string& key) {
  // Called only by the lookups by ID, since std::stoul throws on a key such as "alice". The
  // unsigned type matters for 4000000000, which does not fit a signed 32-bit integer.
  const auto id = [&] { return static_cast<uint32_t>(std::stoul(key)); };
  if (lookup == "lookupUser") return shown(lookupUser(key));
  if (lookup == "lookupUserById") return shown(lookupUserById(id()));
  if (lookup == "lookupGroup") return shown(lookupGroup(key));
  if (lookup == "lookupGroupById") return shown(lookupGroupById(id()));
  if (lookup == "lookupUserId") return shown(lookupUserId(key));
  if (lookup == "lookupGroupId") return shown(lookupGroupId(key));
  if (lookup == "lookupUserName") return shown(lookupUserName(id()));
  // ADD_FAILURE records the failure and carries on, which a function returning a string needs; the
  // fatal assertions of gtest work only in functions returning void.
  ADD_FAILURE() << "no lookup " << lookup;
  return "";
}

// The key is text even for lookups by ID, so one table can mix both kinds; answer converts it
// where needed.
struct Case {
  std::string lookup, key, want;
};

void expectAnswers(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lookup + " " + c.key);
    EXPECT_EQ(answer(c.lookup, c.key), c.want);
  }
}

// Runs against the fixture accounts, so the expected IDs are fixed. Beyond plain hits it covers
// entries that outgrow the first buffer (wide, crowd), an empty name, which leaves two spaces in
// the error, and keys that exist only in the other database: alice is no group, and 1001 is a user
// ID but no group ID.
TEST(Users, LookupsOfEachKind) {
  test::runInNamespace(fixtureAccounts(), [] {
    expectAnswers({
        {"lookupUser", "alice", "1001 1002 alice 'Alice Liddell' /home/alice"},
        {"lookupUser", "wide", "1003 1003 wide '<40000 bytes>' /home/wide"},
        {"lookupUser", "bob", "user: unknown user bob (unknown)"},
        {"lookupUser", "", "user: unknown user  (unknown)"},
        {"lookupUserById", "1001", "1001 1002 alice 'Alice Liddell' /home/alice"},
        {"lookupUserById", "1003", "1003 1003 wide '<40000 bytes>' /home/wide"},
        {"lookupUserById", "4000000000", "user: unknown userid 4000000000 (unknown)"},
        {"lookupGroup", "staff", "1002 staff"},
        {"lookupGroup", "crowd", "1004 crowd"},
        {"lookupGroup", "alice", "group: unknown group alice (unknown)"},
        {"lookupGroupById", "1004", "1004 crowd"},
        {"lookupGroupById", "1001", "group: unknown groupid 1001 (unknown)"},
        {"lookupUserId", "wide", "1003"},
        {"lookupUserId", "bob", "user: unknown user bob (unknown)"},
        {"lookupGroupId", "crowd", "1004"},
        {"lookupGroupId", "nogroup", "group: unknown group nogroup (unknown)"},
        {"lookupUserName", "1003", "wide"},
        {"lookupUserName", "7", "user: unknown userid 7 (unknown)"},
    });
  });
}

// The keys here all exist in the fixture, so "failed" can only come from the unreadable files.
// EACCES is not among the answers that count as a missing entry, so the error keeps its errno and
// isUnknown is false.
TEST(Users, UnreadableDatabaseIsAFailedLookup) {
  test::NsOptions o = fixtureAccounts();
  // Root with CAP_DAC_OVERRIDE can read a file of mode 0, and the lookups would then succeed
  // despite the chmod below.
  o.dropDacCaps = true;
  test::runInNamespace(o, [] {
    // Fatal, because the answers below mean nothing while the file is still readable.
    ASSERT_EQ(::chmod("/etc/passwd", 0), 0);
    ASSERT_EQ(::chmod("/etc/group", 0), 0);
    expectAnswers({
        {"lookupUser", "alice", "user: lookup username alice: permission denied (failed)"},
        {"lookupUserById", "1001", "user: lookup userid 1001: permission denied (failed)"},
        {"lookupGroup", "staff", "group: lookup groupname staff: permission denied (failed)"},
        {"lookupGroupById", "1002", "group: lookup groupid 1002: permission denied (failed)"},
    });
  });
}

// The strings of the record must outlive the lookup's own buffer.
TEST(Users, KnownNamesFromThePlatformDatabases) {
  // Uses the databases of the machine that runs the test, so it expects only what holds widely:
  // root has ID 0 and some home directory, whose path is left open.
  auto root = lookupUser("root");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  EXPECT_EQ(root->name, "root");
  EXPECT_FALSE(root->home.empty());
  EXPECT_EQ(lookupUserId("root").value(), 0u);
  EXPECT_EQ(lookupGroupId("root").value(), 0u);
}

// The ID lookups pass on the error of the record lookup, so the first two texts are identical.
TEST(Users, UnknownNames) {
  EXPECT_EQ(lookupUser("no_such_user_cw").error().text(), "user: unknown user no_such_user_cw");
  EXPECT_EQ(lookupUserId("no_such_user_cw").error().text(), "user: unknown user no_such_user_cw");
  EXPECT_EQ(lookupGroupId("no_such_group_cw").error().text(), "group: unknown group no_such_group_cw");
}

// Four threads ask 100 times for three IDs, 1200 questions in all, yet the lookup may run only
// three times. ID 7 fails, which shows that errors are kept as well as names.
TEST(UserNames, LooksUpEachIdOnce) {
  std::atomic<int> calls{0};
  UserNames names([&](uid_t uid) -> Result<std::string> {
    ++calls;
    if (uid == 7) return fail("user: unknown userid 7");
    return "u" + std::to_string(uid);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(names.name(0).value(), "u0");
        EXPECT_EQ(names.name(1000).value(), "u1000");
        EXPECT_EQ(names.name(7).error().text(), "user: unknown userid 7");
      }
    });
  // The threads use names and calls by reference, so they must end before the count is read and
  // before either goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 3);

  // Checks the real lookup that a UserNames built without an argument would use.
  EXPECT_EQ(lookupUserName(0).value(), "root");
  EXPECT_EQ(lookupUserName(4000000000u).error().text(), "user: unknown userid 4000000000");
}

}  // namespace
}  // namespace crate_warden::sysinfo
