// SPDX-License-Identifier: MIT
#include "lib/path_helpers/path_helpers.hpp"

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden::path_helpers {
namespace {

using test::NsOptions;
using test::TempDir;

// Checks the path functions against tables of inputs, resulting paths and error texts. outcomeOf
// runs one operation on a copy of the input, expectRewrites compares its outcome with the table,
// and expectMade does the like for directory creation, where modes count too. Tests that need a
// chosen user database, working directory or file-creation mask run their bodies through
// runInNamespace; others use a temporary directory. The current user's home is cached for the
// process, so tests that expand "~" to a known home clear it first.
constexpr const char* kPasswd =
    "root:x:0:0:root:/home/fixture-root/:/bin/bash\n"
    "alice:x:1001:1001:Alice:/home/alice/:/bin/sh\n"
    "bob:x:1002:1002:Bob:/srv//bob:/bin/sh\n";

NsOptions withFixtureAccounts(const std::string& cwd = "") {
  NsOptions o;
  // These homes end in "/" and one contains "//", so the expected results also show that expansion
  // cleans the home it finds.
  o.passwd = kPasswd;
  o.run.cwd = cwd;
  return o;
}

// A path operation's outcome: the path afterwards, or the error's text.
struct Outcome {
  std::string path;
  std::string error;
};

template <typename Op>
Outcome outcomeOf(Op op, std::string path) {
  // op rewrites the by-value parameter, which leaves the table entry intact and lets the caller
  // see what a failed operation did to the path.
  auto r = op(path);
  return {path, r ? "" : r.error().text()};
}

TEST(CleanPath, LexicalRules) {
  // In "abc/def/../../../ghi" two ".." remove def and abc, and the third, with nothing left to
  // remove, stays: "../ghi". "..." and "..a" are ordinary names, since a dot element must end at
  // "/" or at the end of the path. "~" has no meaning to cleanPath either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/data/x/../y//z/.", "/data/y/z"},
      {"/data/brindlecove/chroot/", "/data/brindlecove/chroot"},
      {"a//b/./c/", "a/b/c"},
      {"./a", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a/../b", "../b"},
      {"abc/def/../../../ghi", "../ghi"},
      {"../../x", "../../x"},
      {"a/...", "a/..."},
      {"..a/.b", "..a/.b"},
      {"~/x/../y", "~/y"},
  };
  for (const auto& [in, want] : cases) {
    // Adds the input to a failure message, which would otherwise not tell which row failed.
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), want);
  }
}

struct RewriteCase {
  // in is the path given, path what the operation leaves in its place, and error is "" for
  // success.
  std::string in, path, error;
};

// Checks the path each case leaves behind and the error text it gives.
template <typename Op>
void expectRewrites(Op op, const std::vector<RewriteCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = outcomeOf(op, c.in);
    // Compared for failures as well: a failed user lookup must leave the path unchanged, while an
    // unreadable working directory must empty it.
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.error, c.error);
  }
}

void expectExpansions(const std::vector<RewriteCase>& cases) { expectRewrites(ExpandHome, cases); }

TEST(PathHelpers, JoinAndBaseName) {
  const std::tuple<std::string, std::string, std::string> joins[] = {
      {"a", "b", "a/b"}, {"/", "b", "/b"}, {"a/", "b", "a/b"}, {"a", "", "a"}, {"", "b", "b"}, {"", "", ""},
  };
  for (const auto& [dir, name, want] : joins) EXPECT_EQ(joinPath(dir, name), want) << dir << " + " << name;
  // The byte 0xE9 here is not valid UTF-8, which shows that names are handled as plain bytes.
  const std::pair<std::string, std::string> bases[] = {
      {"/a/b", "b"}, {"/a/b//", "b"},           {"b", "b"}, {"/", "/"}, {"//", "/"},
      {"", ""},      {"/a/caf\xe9", "caf\xe9"},
  };
  for (const auto& [path, want] : bases) EXPECT_EQ(baseName(path), want) << path;
}

TEST(PathHelpers, DirNameAsDirnameHasIt) {
  // The answers are cut from the text without cleaning: "a/./b" gives "a/.", and in "/a/b/.." the
  // ".." is simply the last element.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},         {"/", "/"},          {"//", "/"},
      {"///", "/"},      {"a", "."},          {"a/", "."},
      {"a//", "."},      {"/a", "/"},         {"//a", "/"},
      {"/a/", "/"},      {"a/b", "a"},        {"a//b", "a"},
      {"a/b/", "a"},     {"/a/b", "/a"},      {"/a/b/", "/a"},
      {"/a//b//", "/a"}, {"./a", "."},        {"../a", ".."},
      {"a/./b", "a/."},  {"/a/b/..", "/a/b"}, {"/data/x/caf\xe9.bak", "/data/x"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(dirName(path), want) << path;
}

TEST(ExpandHome, TildeForms) {
  test::runInNamespace(withFixtureAccounts(), [] {
    // A home cached by an earlier lookup would otherwise answer for "~" in place of the fixture's.
    detail::forgetCurrentUser();
    // "/abs/./x" keeps its "." because only paths that start with "~" are rewritten. "~alice/../x"
    // is cleaned after expansion, so /home/alice/../x becomes /home/x. In "~~x" the user name is
    // "~x", and a failed lookup leaves the path as given.
    expectExpansions({
        {"", "", "empty path"},
        {"/abs/./x", "/abs/./x", ""},
        {"backups/~old", "backups/~old", ""},
        {"~", "/home/fixture-root", ""},
        {"~/", "/home/fixture-root", ""},
        {"~/logs/x.log", "/home/fixture-root/logs/x.log", ""},
        {"~alice", "/home/alice", ""},
        {"~alice/", "/home/alice", ""},
        {"~alice/logs", "/home/alice/logs", ""},
        {"~alice/../x", "/home/x", ""},
        {"~bob//a/./b", "/srv/bob/a/b", ""},
        {"~nosuchuser/x", "~nosuchuser/x", "user: unknown user nosuchuser"},
        {"~~x", "~~x", "user: unknown user ~x"},
    });
  });
}

TEST(ExpandHome, CurrentUserMissingFromDatabase) {
  NsOptions o;
  // Without an entry for id 0 the lookup by id reports an unknown user, which is what opens the
  // way to USER and HOME.
  o.passwd = "alice:x:1001:1001:Alice:/home/alice:/bin/sh\n";
  test::runInNamespace(o, [] {
    ::setenv("USER", "ghost", 1);
    ::setenv("HOME", "/var/ghost/", 1);
    detail::forgetCurrentUser();
    expectExpansions({{"~/x", "/var/ghost/x", ""}});
    ::unsetenv("HOME");
    // The home taken from HOME is cached like one from the database; without this call "~/x" would
    // still expand after HOME is gone.
    detail::forgetCurrentUser();
    // USER is still set here, so the case shows that one variable alone is not enough.
    expectExpansions({{"~/x", "~/x", "user: unknown userid 0"}});
  });
}

TEST(ExpandHome, CurrentUserLookupIsSharedByThreads) {
  passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) GTEST_SKIP() << "the test's own user is not in the user database";
  // Copied into a string before the threads start, because getpwuid's result may be overwritten by
  // later calls. The database's home may end in "/", hence the cleaning.
  const std::string want = cleanPath(std::string(pw->pw_dir) + "/x");
  // Starts with an empty cache, so the threads meet at the first lookup instead of reading a
  // finished result.
  detail::forgetCurrentUser();
  // Sized before the threads start, so the references they hold stay valid; each thread writes its
  // own element.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) {
    threads.emplace_back([&s] {
      s = "~/x";
      EXPECT_TRUE(ExpandHome(s));
    });
  }
  // The strings may be read only after the joins, as the threads write them without a lock.
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, want);
}

TEST(ExpandHome, CurrentUserIsLookedUpOncePerProcess) {
  TempDir dir;
  test::writeFile(dir / "passwd2", "root:x:0:0:root:/elsewhere:/bin/bash\n");
  std::string replacement = dir / "passwd2";
  test::runInNamespace(withFixtureAccounts(), [&] {
    detail::forgetCurrentUser();
    expectExpansions({{"~/x", "/home/fixture-root/x", ""}});
    // A changed database is read again for named users only.
    ASSERT_EQ(::mount(replacement.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    // "~" still answers from the cache, while "~root" goes through homeOfUser, which keeps
    // nothing, and so sees the file mounted over /etc/passwd.
    expectExpansions({{"~/x", "/home/fixture-root/x", ""}, {"~root/x", "/elsewhere/x", ""}});
  });
}

TEST(RealPath, CanonicalForms) {
  TempDir dir;
  test::makeDirs(dir / "cwd");
  std::string cwd = dir / "cwd";
  test::runInNamespace(withFixtureAccounts(cwd), [&] {
    detail::forgetCurrentUser();
    // Relative inputs are resolved against cwd: "../x/./" steps out of the cwd folder and gives x
    // beside it. Nothing here needs to exist, because RealPath works on the text and does not look
    // the result up.
    expectRewrites(RealPath, {
                                 {"relative/dir", cwd + "/relative/dir", ""},
                                 {".", cwd, ""},
                                 {"../x/./", dir.path() + "/x", ""},
                                 {"/data/x/../y//z/.", "/data/y/z", ""},
                                 {"/..", "/", ""},
                                 {"/data/brindlecove/chroot/", "/data/brindlecove/chroot", ""},
                                 {"~alice/logs/", "/home/alice/logs", ""},
                                 {"~", "/home/fixture-root", ""},
                                 {"", "", "empty path"},
                                 {"~nosuchuser/x", "~nosuchuser/x", "user: unknown user nosuchuser"},
                             });
  });
}

TEST(RealPath, WorkingDirectoryGone) {
  TempDir dir;
  std::string gone = dir / "gone";
  test::makeDirs(gone);
  NsOptions o;
  o.mountNs = false;
  test::runInNamespace(o, [&] {
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    // Removing the directory the process stands in makes getcwd fail with ENOENT.
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    // The relative path needs the working directory and is emptied on failure; the absolute one
    // returns before getcwd is called and succeeds.
    expectRewrites(RealPath, {{"relative", "", "getwd: no such file or directory"}, {"/a/../b", "/b", ""}});
  });
}

TEST(RealPathExists, ObjectsLinksAndErrors) {
  TempDir dir;
  test::makeDirs(dir / "dir");
  test::writeFile(dir / "file", "12345");
  // Both link targets are relative and so are resolved from the folder that holds the links.
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (dir / "dirlink").c_str()), 0);
  struct Case {
    std::string in, path;
    bool exists;
    std::string error;
    // -1 means the size is not compared; the rows for "file" expect the five bytes written above.
    off_t size = -1;
  };
  // "dirlink/../file" is cleaned to "file" before the file system is asked, so the link plays no
  // part. "file/x" fails with ENOTDIR, which is an error and not a plain "does not exist".
  const std::vector<Case> cases = {
      {dir / "file", dir / "file", true, "", 5},
      {dir / "./dir/", dir / "dir", true, ""},
      {dir / "missing", dir / "missing", false, ""},
      // Links are neither resolved in the path nor counted when their target is gone.
      {dir / "dangling", dir / "dangling", false, ""},
      {dir / "dirlink/../file", dir / "file", true, "", 5},
      {dir / "dirlink", dir / "dirlink", true, ""},
      {dir / "file/x", dir / "file/x", false, "stat " + dir / "file/x" + ": not a directory"},
      {"", "", false, "empty path"},
      {"~nosuchuser", "~nosuchuser", false, "user: unknown user nosuchuser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string p = c.in;
    auto r = RealPathExists(p);
    EXPECT_EQ(p, c.path);
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
    // A failed result counts as not existing here; the line above has already compared its error
    // text.
    EXPECT_EQ(r && *r, c.exists);

    // The first call rewrote p, so the input is restored to let the second function canonicalise
    // it itself.
    p = c.in;
    ExistsStat st = RealPathExistsStat(p);
    EXPECT_EQ(p, c.path);
    EXPECT_EQ(st.exists, c.exists);
    // In these rows metadata is present exactly when the object exists, since nothing removes it
    // between the two reads.
    EXPECT_EQ(st.stat.has_value(), c.exists);
    EXPECT_EQ(st.error ? st.error->text() : "", c.error);
    if (c.size >= 0 && st.stat) {
      EXPECT_EQ(st.stat->st_size, c.size);
    }
  }
}

TEST(RequireRoot, MissingRootIsAnErrorOnTheCanonicalPath) {
  TempDir dir;
  test::makeDirs(dir / "tree");
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  // The errors name the cleaned path: "tree/../missing//x/" is reported as "missing/x".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "tree/", ""},
      // Read as the search reads its root: the link itself is there.
      {dir / "dangling", ""},
      {dir / "missing/", "lstat " + dir / "missing" + ": no such file or directory"},
      {dir / "tree/../missing//x/", "lstat " + dir / "missing/x" + ": no such file or directory"},
      {"", "empty path"},
  };
  for (const auto& [root, error] : cases) {
    SCOPED_TRACE(root);
    auto r = RequireRoot(root);
    EXPECT_EQ(r ? "" : r.error().text(), error);
  }
}

TEST(RealPathExists, UnsearchableDirectoryIsAnError) {
  TempDir dir;
  test::makeDirs(dir / "locked");
  // Mode 0 removes search permission, so whether "x" exists inside cannot be determined.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  std::string inside = dir / "locked/x";
  test::runWithoutDacCaps([&] {
    std::string p = inside;
    auto r = RealPathExists(p);
    // The answer must be an error and not false: a caller told "absent" would act on something
    // that was never established.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "stat " + inside + ": permission denied");
    ExistsStat st = RealPathExistsStat(p);
    EXPECT_FALSE(st.exists);
    EXPECT_FALSE(st.stat);
    // Fatal on purpose, because the next line dereferences the optional.
    ASSERT_TRUE(st.error);
    EXPECT_EQ(errnoOf(*st.error), EACCES);
  });
}

// A directory creation and what it must leave behind: its error text ("" for success) and the
// directories, with their modes, that must exist afterwards.
struct MadeCase {
  std::string in, error;
  std::vector<std::pair<std::string, mode_t>> dirs;
};

// Runs make on each case in a child whose file-creation mask is 027 and whose working directory
// is cwd.
void expectMade(const std::string& cwd, const std::function<Result<void>(const std::string&)>& make,
                const std::vector<MadeCase>& cases) {
  NsOptions o;
  o.mountNs = false;
  o.run.cwd = cwd;
  test::runInNamespace(o, [&] {
    ::umask(027);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.in);
      auto r = make(c.in);
      // On success the text is "", so one comparison covers both outcomes and a success where an
      // error was expected also fails.
      EXPECT_EQ(r ? "" : r.error().text(), c.error);
      for (const auto& [path, mode] : c.dirs) {
        struct stat st;
        // A missing directory ends the whole lambda, and with it the remaining cases, because st
        // would hold nothing to check.
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
        // 07777 masks off the file type and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
      }
    }
  });
}

TEST(MakeDirs, GivenModeLessTheMaskForWhatIsMissing) {
  TempDir dir;
  const std::string base = dir.path();
  test::makeDirs(dir / "existing");
  // 0701 differs from the modes given to new directories, so a change to an existing one would
  // show.
  ASSERT_EQ(::chmod((dir / "existing").c_str(), 0701), 0);
  test::writeFile(dir / "file", "");
  // 0711 under the mask 027 leaves 0710. "rel/./d" has the parent "rel/.", whose mkdir fails once
  // rel is made, but which counts as done because a directory is there. "file/x/y" climbs until it
  // meets the regular file, and the error names that file. An empty path goes straight to mkdir,
  // which refuses it.
  expectMade(base, [](const std::string& p) { return makeDirs(p, 0711); },
             {
                 {base + "/a/b", "", {{base + "/a", 0710}, {base + "/a/b", 0710}}},
                 {base + "/existing/c/", "", {{base + "/existing", 0701}, {base + "/existing/c", 0710}}},
                 {"rel/./d", "", {{base + "/rel", 0710}, {base + "/rel/d", 0710}}},
                 {base + "/file", "mkdir " + base + "/file: not a directory", {}},
                 {base + "/file/x/y", "mkdir " + base + "/file: not a directory", {}},
                 {"", "mkdir: no such file or directory", {}},
             });
}

TEST(MakeDirIfNotExist, CreatesOnlyWhatIsMissing) {
  TempDir dir;
  std::string base = dir.path();
  test::makeDirs(dir / "existing");
  ASSERT_EQ(::chmod((dir / "existing").c_str(), 0701), 0);
  test::writeFile(dir / "file", "");
  ASSERT_EQ(::symlink("existing", (dir / "link").c_str()), 0);
  // 0777 under the mask 027 leaves 0750. "link/" loses its slash and is followed to the existing
  // directory, whose mode stays 0701. "file" itself gets the "exists but" message, whereas
  // "file/x/y" has no readable metadata, so makeDirs runs and reports what stands in the way.
  expectMade(base, [](const std::string& p) { return MakeDirIfNotExist(p); },
             {
                 {base + "/a/b", "", {{base + "/a", 0750}, {base + "/a/b", 0750}}},
                 {"rel/c", "", {{base + "/rel", 0750}, {base + "/rel/c", 0750}}},
                 {base + "/existing", "", {{base + "/existing", 0701}}},
                 {base + "/link/", "", {{base + "/existing", 0701}}},
                 {base + "/./file", "path " + base + "/file exists but is not a directory", {}},
                 {base + "/file/x/y", "mkdir " + base + "/file: not a directory", {}},
                 {"", "empty path", {}},
                 {"~nosuchuser/x", "user: unknown user nosuchuser", {}},
             });
  // base was the working directory, so a "~nosuchuser" taken literally would have been created
  // here.
  EXPECT_NE(::access((base + "/~nosuchuser").c_str(), F_OK), 0) << "a failed lookup must not create anything";
}

}  // namespace
}  // namespace crate_warden::path_helpers
