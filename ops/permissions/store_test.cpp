// SPDX-License-Identifier: MIT
#include "ops/permissions/store.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/path_helpers/path_helpers.hpp"
#include "lib/paths/dir_walk.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/support.hpp"

namespace crate_warden::ops::permissions {
namespace {

// The account and the targets that the store tests' records are checked against.
permsUser customer() {
  permsUser user;
  user.uid = 4242;
  user.gid = 4243;
  return user;
}
Targets fileAndDirModes() {
  Targets targets;
  targets.fmode = 0660;
  targets.dmode = 0770;
  return targets;
}

TEST(PermsPathArena, KeepsEveryTextWhereItWas) {
  PathArena arena;
  std::vector<std::pair<uint64_t, std::string>> kept;
  for (int i = 0; i < 20000; ++i) {
    std::string s(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26));
    kept.emplace_back(arena.add(s), s);
  }
  std::string big(3 << 20, 'z');  // larger than a block
  kept.emplace_back(arena.add(big), big);
  kept.emplace_back(arena.add("after"), "after");
  kept.emplace_back(arena.add(""), "");
  for (const auto& [off, text] : kept) ASSERT_EQ(arena.view(off), text);
}

TEST(PermsStore, BirthTimesPackIntoSixtyFourBits) {
  const std::pair<int64_t, uint32_t> exact[] = {
      {0, 0}, {1'700'000'000, 999'999'999}, {-1, 5}, {(int64_t{1} << 33) - 1, 1}, {-(int64_t{1} << 33), 0}};
  for (const auto& [sec, nsec] : exact)
    EXPECT_EQ(unpackBirth(packBirth(sec, nsec)), std::pair(sec, nsec)) << sec;
  // Out of range: saturated, never equal to what it was (the object then fails to pin).
  EXPECT_EQ(unpackBirth(packBirth(int64_t{1} << 40, 7)), std::pair((int64_t{1} << 33) - 1, uint32_t{7}));
  EXPECT_EQ(unpackBirth(packBirth(-(int64_t{1} << 40), 7)), std::pair(-(int64_t{1} << 33), uint32_t{7}));
}

// Records of two home roots whose paths interleave: "/t/a-b" sorts between "/t/a" and "/t/a/z"
// ('-' comes before '/'), and bytes above 0x7f after ASCII.
TEST(PermsStore, SortsByFullPathAcrossHomeRootsAndRebuildsTheResults) {
  test::TempDir dir("cw_perms_store");
  test::makeDirs(dir / "a");
  test::makeDirs(dir / "a-b");
  permsUser user = customer();
  user.locked = true;
  Targets targets = fileAndDirModes();
  targets.harden = true;
  PermsStore store(&user, &targets);
  auto homeA = HomeRoot::make(dir / "a"), homeAb = HomeRoot::make(dir / "a-b");
  ASSERT_TRUE(homeA && homeAb);
  const uint8_t a = store.addRoot(std::move(*homeA)), ab = store.addRoot(std::move(*homeAb));

  struct Hit {
    std::string path;
    uint8_t root;
    bool dir;
  };
  const std::vector<Hit> hits = {
      {dir / "a/z", a, false},   {dir / "a-b/c", ab, false}, {dir / "a", a, true},
      {dir / "a/\xff", a, true}, {dir / "a-b", ab, true},    {dir / "a/z/y", a, false},
  };
  test::RecordingLogger log;
  std::deque<paths::FsSearchResult> kept;
  uint64_t ino = 100;
  for (const auto& h : hits) {
    paths::FsSearchResult& hit = kept.emplace_back();
    hit.Path = h.path;
    hit.Mode = h.dir ? text::kModeDir | 0755 : 0644;
    hit.Uid = 7;
    hit.Gid = 8;
    hit.Dev = 0x800000001;
    hit.Ino = ++ino;
    hit.HasInfo = hit.HasTimes = true;
    hit.Times.hasBirthTime = true;
    hit.Times.btime = {1'700'000'000, static_cast<uint32_t>(ino)};
    auto r = checkHit(hit, h.path == store.rootAt(h.root).path, user, targets, text::nowTime(), log);
    ASSERT_TRUE(r);
    ASSERT_TRUE(store.add(*r, hit, h.root));
  }
  paths::FsSearchResult outside;
  outside.Path = dir / "a-bc";
  outside.Mode = 0644;
  auto r = checkHit(outside, false, user, targets, text::nowTime(), log);
  auto beside = store.add(*r, outside, a);
  ASSERT_FALSE(beside) << "a path beside the home root is not below it";
  EXPECT_THAT(beside.error().text(), ::testing::HasSubstr("is not below its search root"));

  store.sort();
  std::vector<std::string> order;
  std::string path;
  for (std::size_t i = 0; i < store.size(); ++i) {
    PermsResult got = store.result(store[i], path);
    order.push_back(std::string(got.Path));
    const auto& hit =
        *std::find_if(kept.begin(), kept.end(), [&](const auto& h) { return h.Path.view() == got.Path; });
    SCOPED_TRACE(order.back());
    auto want = checkHit(hit, got.Path == got.Root->path, user, targets, text::nowTime(), log);
    EXPECT_EQ(got.Root, &store.rootAt(got.Path.starts_with(dir / "a-b") ? ab : a));
    EXPECT_EQ(got.Id, want->Id);
    EXPECT_EQ(got.Id.birth, want->Id.birth);
    EXPECT_EQ(
        std::tuple(got.IsDir, got.CurrentUid, got.CurrentGid, got.TargetUid, got.TargetGid, got.CurrentMode,
                   got.TargetMode, got.NeedsFlagRead, got.UidMismatch, got.ModeMismatch),
        std::tuple(want->IsDir, want->CurrentUid, want->CurrentGid, want->TargetUid, want->TargetGid,
                   want->CurrentMode, want->TargetMode, want->NeedsFlagRead, want->UidMismatch,
                   want->ModeMismatch));
  }
  std::vector<std::string> want;
  for (const auto& h : hits) want.push_back(h.path);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(order, want);
  EXPECT_EQ(order.front(), dir / "a");
  EXPECT_EQ(order[1], dir / "a-b");

  // The flag word read later is kept with the record; mismatching records stay.
  PermsResult first = store.result(store[0], path);
  ASSERT_TRUE(store[0].has(PermsRecord::kHomeRoot));
  EXPECT_EQ(first.TargetMode, 0u) << "the locked account's home root is hardened";
  PermsResult last = store.result(store[store.size() - 1], path);
  finishWithFlags(last, 0x80000);
  PermsStore::setFlags(store[store.size() - 1], last);
  last = store.result(store[store.size() - 1], path);
  EXPECT_TRUE(last.SupportsAttrs);
  EXPECT_EQ(last.CurrentFlags, 0x80000u);
  EXPECT_EQ(store.keepMismatches(), 0u);
  EXPECT_EQ(store.size(), hits.size());
}

// A chain of directories with 255-byte names, each level holding names that sort around the
// next level's ("d" before it, "d-x" between, "d\xff" after), handed to the store in no order:
// every path rebuilds as it was and the records sort bytewise, as whole paths do.
TEST(PermsStore, DeepChainsKeepEveryPathAndSortBytewise) {
  test::TempDir dir("cw_perms_chain");
  test::makeDirs(dir / "h");
  permsUser user = customer();
  Targets targets = fileAndDirModes();
  PermsStore store(&user, &targets);
  auto home = HomeRoot::make(dir / "h");
  ASSERT_TRUE(home) << home.error().text();
  const uint8_t root = store.addRoot(std::move(*home));

  std::vector<std::pair<std::string, bool>> hits;  // path, directory
  std::string level = dir / "h";
  for (int i = 0; i < 100; ++i) {
    for (const char* f : {"d", "d-x", "d\xff"}) hits.emplace_back(level + "/" + f, false);
    level += "/" + std::string(255, 'd');
    hits.emplace_back(level, true);
  }
  std::mt19937 shuffle(19);
  std::shuffle(hits.begin(), hits.end(), shuffle);
  test::RecordingLogger log;
  uint64_t ino = 100;
  for (const auto& [path, isDir] : hits) {
    paths::FsSearchResult hit;
    hit.Path = path;
    hit.Mode = isDir ? text::kModeDir | 0755 : 0644;
    hit.Dev = 1;
    hit.Ino = ++ino;
    hit.HasInfo = hit.HasTimes = true;
    auto r = checkHit(hit, false, user, targets, text::nowTime(), log);
    ASSERT_TRUE(r);
    ASSERT_TRUE(store.add(*r, hit, root));
  }
  store.sort();
  std::vector<std::string> order, want;
  std::string path;
  for (std::size_t i = 0; i < store.size(); ++i) order.emplace_back(store.result(store[i], path).Path);
  for (const auto& h : hits) want.push_back(h.first);
  std::sort(want.begin(), want.end());
  ASSERT_EQ(order.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(order[i], want[i]) << i;
}

// A store's ranks follow the bytes of whole paths, not their names level by level: a name with
// a byte below '/' (0x2f) sorts between a directory and the paths below it, so "a" < "a-b" <
// "a/b" though "a" < "a-b" as names. Each case's paths go into two stores in two orders, half
// of them as the search hands them over (directory and name) and half by their full paths;
// both sort as the full paths do, and every pair compares as its paths do, within a store (by
// rank) and across the two (by bytes).
TEST(PermsStore, RanksOrderWholePathsBytewise) {
  test::TempDir dir("cw_perms_rank");
  struct Case {
    const char* name;
    std::vector<std::string> roots;  // below dir, or "/"
    // A home root's index and a path below it ("": the root); a directory ends with "/".
    std::vector<std::pair<uint8_t, std::string>> paths;
  };
  const Case cases[] = {
      {"bytes below the separator",
       {"h"},
       {{0, ""},
        {0, "a/"},
        {0, "a-b"},
        {0, "a/b/"},
        {0, "a/b/c"},
        {0, "a.b"},
        {0, "a0"},
        {0, "a/-"},
        {0, "a/0"},
        {0, "a/b-"},
        {0, "a!/"},
        {0, "a!/x"},
        {0, "a-/"},
        {0, "a-/a"},
        {0, "a /"},
        {0, "a /b"}}},
      {"control and high bytes",
       {"h"},
       {{0, "x/"},
        {0, "x\x01"},
        {0, "x/\x01y"},
        {0, "x\x7f"},
        {0, "x\xff"},
        {0, "x/\xff"},
        {0, "\x01/"},
        {0, "\x01/\x01"},
        {0, "x\n/"},
        {0, "x\n/y"}}},
      {"a file and a directory of one name", {"h"}, {{0, "f"}, {0, "f/"}, {0, "f/g"}, {0, "f-"}, {0, "f0"}}},
      {"home roots whose paths interleave",
       {"h", "h-x"},
       {{0, ""}, {0, "a"}, {1, ""}, {1, "b/"}, {1, "b/c"}, {0, "z/"}, {0, "z/y"}, {0, "-"}}},
      {"a home root inside another",
       {"n", "n/s/m"},
       {{0, ""},
        {0, "s/"},
        {0, "s/m/"},
        {0, "s/m/f"},
        {0, "s/m-"},
        {1, ""},
        {1, "f"},
        {1, "g-/"},
        {1, "g-/h"}}},
      {"the root of the tree", {"/"}, {{0, ""}, {0, "a/"}, {0, "a-b"}, {0, "a/b"}}},
  };
  permsUser user = customer();
  Targets targets = fileAndDirModes();
  test::RecordingLogger log;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> roots;
    for (const auto& r : k.roots) {
      roots.push_back(r == "/" ? r : dir / r);
      test::makeDirs(roots.back());
    }
    // Two stores, each given every path in an order of its own.
    PermsStore stores[2] = {{&user, &targets}, {&user, &targets}};
    for (int s = 0; s < 2; ++s) {
      // The directories of each root's search, as the walk shares them.
      std::vector<std::map<std::string, paths::walk::DirPath::Ptr>> walked(roots.size());
      for (std::size_t r = 0; r < roots.size(); ++r) {
        auto home = HomeRoot::make(roots[r]);
        ASSERT_TRUE(home) << home.error().text();
        ASSERT_EQ(stores[s].addRoot(std::move(*home)), r);
        walked[r][""] = paths::walk::DirPath::root(roots[r]);
      }
      auto order = k.paths;
      std::mt19937 shuffle(7 + s);
      std::shuffle(order.begin(), order.end(), shuffle);
      uint64_t ino = 100;
      for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& [root, entry] = order[i];
        const bool isDir = entry.empty() || entry.ends_with('/');
        const std::string rel = isDir && !entry.empty() ? entry.substr(0, entry.size() - 1) : entry;
        paths::FsSearchResult hit;
        hit.Mode = isDir ? text::kModeDir | 0755 : 0644;
        hit.Dev = 1;
        hit.Ino = ++ino;
        hit.HasInfo = hit.HasTimes = true;
        auto r = checkHit(hit, rel.empty(), user, targets, text::nowTime(), log);
        ASSERT_TRUE(r);
        if (i % 2 == 0) {
          // Where the search found it: its directory (made as the walk makes them) and name.
          paths::FoundAt at{nullptr, roots[root]};
          if (!rel.empty()) {
            const std::size_t slash = rel.rfind('/');
            paths::walk::DirPath::Ptr parent = walked[root][""];
            for (std::size_t begin = 0; slash != std::string::npos && begin <= slash;) {
              const std::size_t end = rel.find('/', begin);
              auto& known = walked[root][rel.substr(0, end)];
              if (!known) known = paths::walk::DirPath::child(parent, rel.substr(begin, end - begin));
              parent = known;
              begin = end + 1;
            }
            at = {parent.get(), std::string_view(rel).substr(slash + 1)};
          }
          ASSERT_TRUE(stores[s].add(*r, at, root));
        } else {
          hit.Path = path_helpers::joinPath(roots[root], rel);
          ASSERT_TRUE(stores[s].add(*r, hit, root));
        }
      }
      stores[s].sort();
    }

    std::vector<std::string> want;
    for (const auto& [root, entry] : k.paths) {
      const bool isDir = !entry.empty() && entry.ends_with('/');
      want.push_back(path_helpers::joinPath(roots[root], isDir ? entry.substr(0, entry.size() - 1) : entry));
    }
    std::sort(want.begin(), want.end());
    std::vector<std::string> got[2];
    std::string path;
    for (int s = 0; s < 2; ++s) {
      for (std::size_t i = 0; i < stores[s].size(); ++i)
        got[s].emplace_back(stores[s].result(stores[s][i], path).Path);
      EXPECT_EQ(got[s], want) << "store " << s;
    }
    auto sign = [](int c) { return (c > 0) - (c < 0); };
    for (std::size_t i = 0; i < want.size(); ++i) {
      for (std::size_t j = 0; j < want.size(); ++j) {
        SCOPED_TRACE(testing::PrintToString(got[0][i]) + " and " + testing::PrintToString(got[0][j]));
        EXPECT_EQ(sign(stores[0].compare(stores[0][i], stores[0], stores[0][j])),
                  sign(got[0][i].compare(got[0][j])));
        EXPECT_EQ(sign(stores[0].compare(stores[0][i], stores[1], stores[1][j])),
                  sign(got[0][i].compare(got[1][j])));
      }
    }
  }
}

}  // namespace
}  // namespace crate_warden::ops::permissions
