// SPDX-License-Identifier: MIT
// Trees a customer can shape: deeper than any path, wider than any listing buffer, and named
// with bytes that break lines, terminals, encodings and command lines. Every operation runs over
// each of them and must find, cull, fix and count exactly what it would in a tame tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/text/text.hpp"
#include "tests/hostile/scene.hpp"

namespace crate_warden::hostile {
namespace {

using ::testing::HasSubstr;

void fileAt(int dirfd, const std::string& name, time_t mtime) {
  int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(::write(fd, "backup", 6), 6);
  const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::futimens(fd, ts), 0);
  ::close(fd);
}

std::string ownerModeOf(int fd) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return "";
  return fmt::format("{}:{} {:o}", st.st_uid, st.st_gid, st.st_mode & 07777);
}

// 5,000 levels of "d/": a 10,000-byte relative path, far beyond PATH_MAX, with an old and a
// fresh backup at the bottom. Every binary runs with a 1 MiB stack, so a walk that recursed
// once per level would overflow it.
TEST(HostileTree, ChainDeeperThanPathMax) {
  constexpr int kLevels = 5000;
  Scene s;
  s.run([&] {
    int deepest = makeChain(s.home, kLevels, "d");
    ASSERT_GE(deepest, 0);
    fileAt(deepest, "old.bak", kOld);
    fileAt(deepest, "new.bak", ::time(nullptr));
    ::close(deepest);
    std::string chain = "d";
    for (int i = 1; i < kLevels; ++i) chain += "/d";
    ASSERT_GT(chain.size(), static_cast<size_t>(PATH_MAX));

    Expected want;
    want.fresh = 1;
    want.old = 1;
    want.permsPaths = 1 + kLevels + 2;
    want.dirs = 3 + kLevels;
    want.files = 2;
    Sweep r = sweep(s, want, "ulimit -s 1024");

    // Reports name a path this long by its first 2048 and last 1024 bytes.
    EXPECT_EQ(prunedPaths(r.cullReport),
              std::vector<std::string>{text::shortPath(s.home + "/" + chain + "/old.bak")});
    EXPECT_THAT(r.permsReport,
                HasSubstr("\nFile " + text::displayPath(s.home + "/" + chain + "/new.bak") + ":\n"));
    int fd = openBeneath(s.home, chain);
    ASSERT_GE(fd, 0) << "the chain is still there";
    EXPECT_EQ(ownerModeAt(fd, "old.bak"), "") << "culled";
    EXPECT_EQ(ownerModeAt(fd, "new.bak"), "4242:4243 660") << "fixed";
    EXPECT_EQ(ownerModeOf(fd), "4242:4243 770") << "the deepest directory is fixed";
    ::close(fd);
  });
}

// One directory with 20,000 entries of 200-byte names that are not hits, beside two backups,
// and a fan of 20,100 subdirectories. (bench/run's hostile job measures the memory of each
// operation on 1,000,000 entries and 500,000 subdirectories.)
TEST(HostileTree, WideDirectoryAndManySubdirectories) {
  constexpr int kEntries = 20000, kFan = 100, kPerFan = 200;
  Scene s;
  s.run([&] {
    const std::string wide = s.home + "/wide";
    test::makeDirs(wide);
    int fd = ::open(wide.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kEntries; ++i) {
      const std::string name = std::string(190, 'n') + fmt::format("{:06}.txt", i);
      int f = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0) << i;
      ::close(f);
    }
    ::close(fd);
    oldFile(wide + "/old.bak");
    freshFile(wide + "/new.bak");
    for (int i = 0; i < kFan; ++i) {
      const std::string d = fmt::format("{}/fan/s{:03}", s.home, i);
      test::makeDirs(d);
      for (int j = 0; j < kPerFan; ++j) ASSERT_EQ(::mkdir(fmt::format("{}/t{:03}", d, j).c_str(), 0755), 0);
    }

    Expected want;
    want.fresh = 1;
    want.old = 1;
    want.permsPaths = 3 + kFan + kFan * kPerFan + 2;  // home root, wide, fan, the fan's, the backups
    want.dirs = 5 + kFan + kFan * kPerFan;
    want.files = kEntries + 2;
    Sweep r = sweep(s, want);
    EXPECT_EQ(prunedPaths(r.cullReport), std::vector<std::string>{wide + "/old.bak"});
    EXPECT_FALSE(exists(wide + "/old.bak"));
    EXPECT_EQ(ownerMode(wide + "/new.bak"), "4242:4243 660");
    EXPECT_EQ(ownerMode(wide + "/" + std::string(190, 'n') + "000000.txt"), "0:0 644") << "not a backup";
    EXPECT_EQ(ownerMode(s.home + "/fan/s099/t199"), "4242:4243 770");
  });
}

// Names with a line feed, a carriage return, an escape sequence, bytes that are not UTF-8,
// leading dashes and the full 255 bytes: matched by the pattern like any other name (an invalid
// byte reads as U+FFFD; "." matches a line feed only with the (?s) flag), passed to no command
// line, and written to the JSON report as valid JSON.
TEST(HostileTree, NamesWithControlBytesInvalidUtf8DashesAnd255Bytes) {
  const std::vector<std::string> backups = {
      "line\nfeed.bak",   "carriage\rreturn.bak", "\xff\xfe.bak", "bad\xc3\x28utf8.7z",
      "-rf.bak",          "--help.bak",           "-n.7z",        std::string(251, 'x') + ".bak",
      "\x1b[2J\x1b[H.bak"};
  // Not backups: no match, or a match only if "$" matched before a final line feed.
  const std::vector<std::string> others = {"-", "--", "x.ba\xff", "trail.bak\n", std::string(255, 'y')};
  const std::string weird = "\n-dir\r " + std::string(240, 'z');  // a 248-byte directory name
  Scene s;
  s.run([&] {
    for (const auto& n : backups) {
      oldFile(s.home + "/old/" + n);
      freshFile(s.home + "/new/" + n);
    }
    for (const auto& n : others) oldFile(s.home + "/old/" + n);
    oldFile(s.home + "/" + weird + "/-\n.7z");

    const int b = static_cast<int>(backups.size());
    Expected want;
    want.fresh = b;
    want.old = b + 1;
    want.permsPaths = 4 + 2 * b + 1;  // home root, old, new, weird; the backups
    want.dirs = 6;
    want.files = 2 * b + static_cast<int>(others.size()) + 1;
    want.pattern = R"((?s)^.*\.(7z|bak)$)";

    // The default pattern matches a name with a line feed too: "." crosses it.
    auto plain = s.tool({"cull", "-a", "720h", "-k"});
    EXPECT_TRUE(plain.exitedWith(1)) << test::describe(plain);
    EXPECT_EQ(plain.out, fmt::format("WARN: There are {} matching files under {} older than 720h0m0s.\n",
                                     b + 1, s.root));

    Sweep r = sweep(s, want);

    auto pruned = prunedPaths(r.cullReport);
    for (const std::string n : {"line\nfeed.bak", "carriage\rreturn.bak", "-rf.bak", "\x1b[2J\x1b[H.bak"}) {
      EXPECT_NE(std::find(pruned.begin(), pruned.end(), s.home + "/old/" + n), pruned.end()) << n;
    }
    EXPECT_NE(std::find(pruned.begin(), pruned.end(), s.home + "/old/\xef\xbf\xbd\xef\xbf\xbd.bak"),
              pruned.end())
        << "invalid bytes are reported as U+FFFD";
    EXPECT_THAT(r.permsReport, HasSubstr("File " + s.home + "/new/line\\nfeed.bak:\n"));
    for (const auto& n : backups) {
      SCOPED_TRACE(n);
      EXPECT_FALSE(exists(s.home + "/old/" + n));
      EXPECT_EQ(ownerMode(s.home + "/new/" + n), "4242:4243 660");
    }
    for (const auto& n : others) EXPECT_EQ(ownerMode(s.home + "/old/" + n), "0:0 644") << n;
    EXPECT_FALSE(exists(s.home + "/" + weird + "/-\n.7z"));
    EXPECT_EQ(ownerMode(s.home + "/" + weird), "4242:4243 770");
  });
}

}  // namespace
}  // namespace crate_warden::hostile
