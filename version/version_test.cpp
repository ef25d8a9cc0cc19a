// SPDX-License-Identifier: MIT
#include "version/version.hpp"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace crate_warden::version {
namespace {

// Checks how build values become a version record and its texts, mostly through tables of cases.
// tagged supplies a clean baseline and with changes a fresh copy of it, so a row names only what
// differs. The loops pass each row to Version and compare the short text, numbers, error or
// printed lines with the expected ones. The last test instead reads the values stamped into the
// test program itself, which vary from build to build, so it mostly checks their form.
const char* const kHash = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";

// A clean build of tag v3.1.0 with nothing after it; cases change what they test.
BuildValues tagged() {
  // The short hash is deliberately no prefix of kHash, so an expected text shows which of the two
  // was used: the short one after a tag, the full one without a tag.
  return BuildValues{.sourceControl = "git",
                     .version = "v3.1.0",
                     .commitHash = kHash,
                     .commitShort = "abc1234",
                     .numCommitsAfterTag = "0",
                     .isDirty = "0",
                     .buildTime = "1797232484",
                     .buildUser = "builder",
                     .buildSudoUser = "",
                     .buildHost = "buildhost"};
}

// Applies the change to its own copy and returns that by value, so rows cannot affect one another.
BuildValues with(std::function<void(BuildValues&)> change) {
  BuildValues v = tagged();
  change(v);
  return v;
}

TEST(BuildInfo, ShortTextNumbersAndErrors) {
  struct Case {
    const char* name;
    BuildValues values;
    const char* shortText;
    uint64_t major, minor, patch;
    const char* pre;
    const char* build;
    uint64_t postTagCommits;
    // When this is set, the loop compares only the error text; the other expected columns of that
    // row are not looked at.
    std::optional<std::string> error;
  };
  // The expected texts follow the joining order tag or source control, hash, then count and dirty
  // mark. Rows that expect an error need two things at once: a short text that is no valid
  // version, and a failure in the last number that was parsed. That is why the same bad time
  // passes with tag v3.1.0 and fails without a tag.
  const Case cases[] = {
      {"tag, clean", tagged(), "v3.1.0", 3, 1, 0, "", "", 0, std::nullopt},
      {"commits after tag", with([](auto& v) { v.numCommitsAfterTag = "3"; }), "v3.1.0-abc1234+3", 3, 1, 0,
       "abc1234", "3", 3, std::nullopt},
      {"dirty", with([](auto& v) { v.isDirty = "1"; }), "v3.1.0+0.dirty", 3, 1, 0, "", "0.dirty", 0,
       std::nullopt},
      {"commits and dirty", with([](auto& v) {
         // Both changes meet in one build part: the count 12 adds "-abc1234" and "+12", and the
         // dirty mark is put behind the count, giving "v3.1.0-abc1234+12.dirty".
         v.numCommitsAfterTag = "12";
         v.isDirty = "1";
       }),
       "v3.1.0-abc1234+12.dirty", 3, 1, 0, "abc1234", "12.dirty", 12, std::nullopt},
      {"no tag", with([](auto& v) { v.version = ""; }), "git-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c", 0, 0,
       0, kHash, "", 0, std::nullopt},
      {"no tag, dirty", with([](auto& v) {
         // An untagged text takes the full hash even with a count of 0, and the dirty mark then
         // brings in the build part "0.dirty". The text starts with "git" and not "v", so it is no
         // version and the three numbers stay 0.
         v.version = "";
         v.isDirty = "1";
       }),
       "git-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c+0.dirty", 0, 0, 0, kHash, "0.dirty", 0, std::nullopt},
      {"no tag, no git values", BuildValues{.sourceControl = "git"}, "git-", 0, 0, 0, "", "", 0,
       std::nullopt},
      {"other source control", with([](auto& v) { v.sourceControl = "hg", v.version = ""; }),
       "hg-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c", 0, 0, 0, kHash, "", 0, std::nullopt},
      // Only "1" marks a dirty build.
      {"dirty TRUE", with([](auto& v) { v.isDirty = "TRUE"; }), "v3.1.0", 3, 1, 0, "", "", 0, std::nullopt},
      {"dirty 01", with([](auto& v) { v.isDirty = "01"; }), "v3.1.0", 3, 1, 0, "", "", 0, std::nullopt},
      {"dirty empty", with([](auto& v) { v.isDirty = ""; }), "v3.1.0", 3, 1, 0, "", "", 0, std::nullopt},
      {"larger numbers", with([](auto& v) { v.version = "v12.34.56"; }), "v12.34.56", 12, 34, 56, "", "", 0,
       std::nullopt},
      {"tag with pre-release", with([](auto& v) { v.version = "v2.0.0-rc.1"; }), "v2.0.0-rc.1", 2, 0, 0, "",
       "", 0, std::nullopt},
      {"short tag", with([](auto& v) { v.version = "v2.5", v.numCommitsAfterTag = "2"; }), "v2.5-abc1234+2",
       2, 5, 0, "abc1234", "2", 2, std::nullopt},
      {"tag that is no version", with([](auto& v) { v.version = "release-1"; }), "release-1", 0, 0, 0, "", "",
       0, std::nullopt},
      // An all-digit short hash with a leading zero is no valid pre-release identifier.
      {"hash 0123456", with([](auto& v) { v.numCommitsAfterTag = "1", v.commitShort = "0123456"; }),
       "v3.1.0-0123456+1", 0, 0, 0, "0123456", "1", 1, std::nullopt},
      {"hash 0123456, bad time",
       with([](auto& v) { v.numCommitsAfterTag = "1", v.commitShort = "0123456", v.buildTime = "soon"; }),
       "v3.1.0-0123456+1", 0, 0, 0, "0123456", "1", 1, "strconv.ParseInt: parsing \"soon\": invalid syntax"},
      // A valid version drops parse errors; without one the last parse decides.
      {"tag, bad time", with([](auto& v) { v.buildTime = "yesterday"; }), "v3.1.0", 3, 1, 0, "", "", 0,
       std::nullopt},
      {"no tag, bad time", with([](auto& v) { v.version = "", v.buildTime = "yesterday"; }),
       "git-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c", 0, 0, 0, kHash, "", 0,
       "strconv.ParseInt: parsing \"yesterday\": invalid syntax"},
      {"no tag, blanks kept in time", with([](auto& v) { v.version = "", v.buildTime = " 1797232484"; }),
       "git-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c", 0, 0, 0, kHash, "", 0,
       "strconv.ParseInt: parsing \" 1797232484\": invalid syntax"},
      {"no tag, time out of range",
       with([](auto& v) { v.version = "", v.buildTime = "9223372036854775808"; }),
       "git-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c", 0, 0, 0, kHash, "", 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"no tag, bad count, blank time",
       with([](auto& v) { v.version = "", v.numCommitsAfterTag = "x", v.buildTime = " \t"; }),
       "git-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c", 0, 0, 0, kHash, "", 0,
       "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"no tag, negative count, no time",
       with([](auto& v) { v.version = "", v.numCommitsAfterTag = "-1", v.buildTime = ""; }),
       "git-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c", 0, 0, 0, kHash, "", 0,
       "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"no tag, count out of range, no time",
       with([](auto& v) { v.version = "", v.numCommitsAfterTag = "18446744073709551616", v.buildTime = ""; }),
       "git-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c", 0, 0, 0, kHash, "", 0,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      // A good build time replaces the remembered error of the count.
      {"no tag, bad count, good time", with([](auto& v) { v.version = "", v.numCommitsAfterTag = "x"; }),
       "git-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c", 0, 0, 0, kHash, "", 0, std::nullopt},
      {"tag, count with blanks", with([](auto& v) { v.numCommitsAfterTag = " 3"; }), "v3.1.0", 3, 1, 0, "",
       "", 0, std::nullopt},
      {"tag, hex count", with([](auto& v) { v.numCommitsAfterTag = "0x3"; }), "v3.1.0", 3, 1, 0, "", "", 0,
       std::nullopt},
      {"tag, count with leading zero", with([](auto& v) { v.numCommitsAfterTag = "010"; }),
       "v3.1.0-abc1234+10", 3, 1, 0, "abc1234", "10", 10, std::nullopt},
      {"tag, blank count", with([](auto& v) { v.numCommitsAfterTag = "  "; }), "v3.1.0", 3, 1, 0, "", "", 0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Puts the row's name into each failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Result<BuildInfo> r = Version(c.values);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      // The whole text is compared, so the parser's name, the quoted input and the kind of failure
      // must all match. The leading blank in " 1797232484" must show up in the message.
      EXPECT_EQ(r.error().text(), *c.error);
      // A failed result holds no record, so the checks below must be skipped.
      continue;
    }
    // The message is evaluated only when the assertion fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r->isDefined());
    // The short text stays as it was joined even when it is no valid version: "v3.1.0-0123456+1"
    // is kept although its pre-release part has a leading zero.
    EXPECT_EQ(r->Short(), c.shortText);
    // The numbers come from the whole short text, not from the tag alone. "v2.5-abc1234+2" gives
    // 2, 5 and 0, while "v3.1.0-0123456+1" gives three zeros in spite of its good tag.
    EXPECT_EQ(r->Major, c.major);
    EXPECT_EQ(r->Minor, c.minor);
    EXPECT_EQ(r->Patch, c.patch);
    // Pre holds only what Version adds, so the tag "v2.0.0-rc.1" leaves it empty although the
    // short text has a pre-release part.
    EXPECT_EQ(r->Pre, c.pre);
    EXPECT_EQ(r->Build, c.build);
    // A count that does not parse stays 0 and adds no suffix: " 3" and "0x3" both leave "v3.1.0".
    // "010" is read as decimal, so it counts 10 and shows as "+10".
    EXPECT_EQ(r->PostTagCommits, c.postTagCommits);
  }
}

TEST(BuildInfo, KeepsTheRawValuesAndTexts) {
  // Nearly every text is different, so two fields swapped in Version would show up. The hashes
  // need not look real, because Version copies them without checking their form.
  BuildValues v{.sourceControl = "git",
                .version = "v1.2.3",
                .commitHash = "h",
                .commitShort = "s",
                .numCommitsAfterTag = "4",
                .isDirty = "1",
                .buildTime = "60",
                .buildUser = "u",
                .buildSudoUser = "su",
                .buildHost = "host"};
  Result<BuildInfo> r = Version(v);
  ASSERT_TRUE(r.has_value());
  const std::map<std::string, std::string> raw = {
      {"sourceControl", "git"}, {"tag", "v1.2.3"}, {"hash", "h"}, {"shortHash", "s"}, {"postTagCommits", "4"},
      {"dirty", "1"},           {"time", "60"},    {"user", "u"}, {"sudoUser", "su"}, {"host", "host"}};
  // Equality of the whole map also fails on a missing, extra or misspelt key.
  EXPECT_EQ(r->raw(), raw);
  EXPECT_EQ(r->TagVersion, "v1.2.3");
  EXPECT_EQ(r->CommitHash, "h");
  EXPECT_EQ(r->CommitId, "s");
  EXPECT_EQ(r->BuildUser, "u");
  EXPECT_EQ(r->RealBuildUser, "su");
  EXPECT_EQ(r->BuildHost, "host");
  EXPECT_EQ(r->SourceControl, "git");
  EXPECT_TRUE(r->Dirty);
  // The text "60" is read as seconds, so the time is one minute after the epoch.
  EXPECT_EQ(r->BuildTime.time_since_epoch().count(), 60);
  // A record that was only default-constructed must be distinguishable from one that Version
  // built.
  EXPECT_FALSE(BuildInfo{}.isDefined());
}

TEST(BuildInfo, DetailTexts) {
  // Shared by all rows, since none of them changes the users, time or host. With no elevating user
  // there is a single user line. 1797232484 is 20801 full days and 26084 seconds, and those
  // seconds make 07:14:44.
  const std::string meta =
      "Build User: builder\n"
      "Build Time: 2026-12-14 07:14:44 +0000 UTC\n"
      "Build Host: buildhost\n";
  struct Case {
    const char* name;
    BuildValues values;
    // A std::string rather than a char pointer, because each expected text is joined with meta at
    // run time.
    std::string detail;
  };
  // The rows cover the three forms of the version line: "Version" for a build right on its tag,
  // "Version Base" plus the hash when commits follow, and "(Unversioned)" plus the hash without a
  // tag. The untagged row also has no number block, and its count line names the short hash
  // although the short text uses the full one.
  const Case cases[] = {
      {"tag, clean", tagged(),
       "v3.1.0\n\n"
       "====\n"
       "Source Control: git\n"
       "Version: v3.1.0\n"
       "# of Commits Since v3.1.0: 0\n"
       "Uncommitted/Unstaged Changes: no (clean build)\n"
       "====\n"
       "Major: 3\nMinor: 1\nPatch: 0\n"
       "====\n" +
           meta},
      {"commits after tag", with([](auto& v) { v.numCommitsAfterTag = "3"; }),
       "v3.1.0-abc1234+3\n\n"
       "====\n"
       "Source Control: git\n"
       "Version Base: v3.1.0\n"
       "Commit Hash: 0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c\n"
       "# of Commits Since v3.1.0: 3\n"
       "Uncommitted/Unstaged Changes: no (clean build)\n"
       "====\n"
       "Major: 3\nMinor: 1\nPatch: 0\n"
       "====\n" +
           meta},
      {"no tag, dirty", with([](auto& v) { v.version = "", v.isDirty = "1"; }),
       "git-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c+0.dirty\n\n"
       "====\n"
       "Source Control: git\n"
       "Version: (Unversioned)\n"
       "Commit Hash: 0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c\n"
       "# of Commits Since abc1234: 0\n"
       "Uncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"
       "====\n" +
           meta},
      // The tag is set, so the number block shows even though the version is invalid.
      {"invalid version with tag",
       with([](auto& v) { v.numCommitsAfterTag = "1", v.commitShort = "0123456"; }),
       "v3.1.0-0123456+1\n\n"
       "====\n"
       "Source Control: git\n"
       "Version Base: v3.1.0\n"
       "Commit Hash: 0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c\n"
       "# of Commits Since v3.1.0: 1\n"
       "Uncommitted/Unstaged Changes: no (clean build)\n"
       "====\n"
       "Major: 0\nMinor: 0\nPatch: 0\n"
       "====\n" +
           meta},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<BuildInfo> r = Version(c.values);
    // The row with the invalid version succeeds too, because its count and build time both parse
    // and leave no error behind.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Comparing the complete text fixes the order of the lines, the blank line after the short
    // text and the separators.
    EXPECT_EQ(r->Detail(), c.detail);
    // --detail adds one line feed, so its output ends with an empty line.
    EXPECT_TRUE((r->Detail() + "\n").ends_with("Build Host: buildhost\n\n"));
  }
}

TEST(BuildInfo, MetaUsersAndTimes) {
  struct Case {
    // The user that ran the build; when the elevating user is set and differs, this one is printed
    // as the sudo user.
    const char* user;
    const char* sudoUser;
    const char* time;
    std::string meta;
  };
  // The users cover elevation from another account, from the same account, none at all, and an
  // empty effective user. The times cover both sides of the epoch, a leap day, an explicit plus
  // sign and the step from year 9999 to 10000. The last row gives the zero time itself, so it
  // prints the same date as the text that does not parse.
  const Case cases[] = {
      {"root", "alice", "0",
       "Real Build User: alice\nSudo Build User: root\n"
       "Build Time: 1970-01-01 00:00:00 +0000 UTC\nBuild Host: h\n"},
      {"root", "root", "951782400",
       "Build User: root\nBuild Time: 2000-02-29 00:00:00 +0000 UTC\nBuild Host: h\n"},
      {"alice", "", "-1", "Build User: alice\nBuild Time: 1969-12-31 23:59:59 +0000 UTC\nBuild Host: h\n"},
      {"", "alice", "+253402300799",
       "Real Build User: alice\nSudo Build User: \n"
       "Build Time: 9999-12-31 23:59:59 +0000 UTC\nBuild Host: h\n"},
      {"bob", "", "253402300800",
       "Build User: bob\nBuild Time: 10000-01-01 00:00:00 +0000 UTC\nBuild Host: h\n"},
      // A build time that does not parse leaves the zero time; the tag keeps it no error.
      {"bob", "", "later", "Build User: bob\nBuild Time: 0001-01-01 00:00:00 +0000 UTC\nBuild Host: h\n"},
      {"bob", "", "-62135596800",
       "Build User: bob\nBuild Time: 0001-01-01 00:00:00 +0000 UTC\nBuild Host: h\n"},
  };
  for (const Case& c : cases) {
    // These rows have no name, so the time text identifies the failing one.
    SCOPED_TRACE(c.time);
    // The tag is valid and the count is left empty, so the short text is plain "v1.0.0". That
    // keeps the unparsable "later" from turning into an error, and the zero time can be checked.
    Result<BuildInfo> r = Version(BuildValues{.sourceControl = "git",
                                              .version = "v1.0.0",
                                              .buildTime = c.time,
                                              .buildUser = c.user,
                                              .buildSudoUser = c.sudoUser,
                                              .buildHost = "h"});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Meta(), c.meta);
    // Detail must end with exactly these lines, with nothing added after the host.
    EXPECT_TRUE(r->Detail().ends_with(c.meta));
  }
}

TEST(BuildInfo, StampedIntoThisBuild) {
  BuildValues v = currentBuildValues();
  EXPECT_EQ(v.sourceControl, "git");
  // Digits only, without a sign, which is narrower than the optional sign that Version accepts.
  EXPECT_TRUE(RE2::FullMatch(v.buildTime, "[0-9]+")) << v.buildTime;
  EXPECT_NE(v.buildUser, "");
  EXPECT_NE(v.buildHost, "");
  // A build outside a git repository of its own has no hash, so the checks on git values apply
  // only when there is one.
  if (!v.commitHash.empty()) {
    EXPECT_TRUE(RE2::FullMatch(v.commitHash, "[0-9a-f]{40}")) << v.commitHash;
    // The length of the short hash is left open, because git chooses it to suit the repository.
    EXPECT_TRUE(v.commitHash.starts_with(v.commitShort)) << v.commitShort;
    EXPECT_TRUE(v.isDirty == "0" || v.isDirty == "1") << v.isDirty;
  }
  // Uses the overload without arguments, which fetches the stamped values itself, so the path
  // taken at program start is covered as well.
  Result<BuildInfo> r = Version();
  // Holds with or without a tag: a build time that parses clears any error left by the count.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Ties the record to the values read above, so both calls must have seen the same stamp.
  EXPECT_EQ(r->raw().at("time"), v.buildTime);
}

}  // namespace
}  // namespace crate_warden::version
