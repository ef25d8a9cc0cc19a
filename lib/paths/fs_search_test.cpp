// SPDX-License-Identifier: MIT
#include "lib/paths/fs_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/paths/dir_walk.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/workers/workers.hpp"
#include "tests/support/deep_tree.hpp"
#include "tests/support/support.hpp"

namespace crate_warden::paths {
namespace {

using test::TempDir;
using testing::ElementsAre;

// Nanoseconds per second, used to split a nanosecond count into whole seconds and a remainder.
constexpr int64_t kSec = 1'000'000'000;
// The dot before the suffix is escaped and the end is anchored, so "b.bak.tmp" fails while
// ".hidden.bak" passes, since ".*" may cover the leading dot and the name.
const auto kBackupPattern = std::make_shared<const RE2>(R"(^.*\.(7z|bak)$)");

// Sets access and modification time to the same value. AT_SYMLINK_NOFOLLOW stamps a link itself
// and leaves its target alone. The kernel sets the status change time to the moment of this call,
// so tests that rely on a stamp made here compare with TimeModified. A failed ASSERT returns from
// this helper but not from the calling test.
void setMtime(const std::string& path, int64_t sec, long nsec = 0) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// (path below root, miss reason) of every result, in path order.
std::vector<std::pair<std::string, std::string>> listing(const std::vector<FsSearchResult>& rs,
                                                         const std::string& root) {
  // A path equal to root leaves an empty rest and is shown as ".". With an empty root every path
  // starts with it and substr(0) keeps it whole, which is how a caller compares full paths.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rs) {
    std::string p = r.Path.starts_with(root) ? r.Path.substr(root.size()) : r.Path;
    out.emplace_back(p.empty() ? "." : p, std::string(r.MissReason));
  }
  return out;
}

// Runs filterTimes on hand-made timestamps and a fixed now, so each boundary can be hit to the
// nanosecond without touching a filesystem.
TEST(FilterTimes, StrictComparisonsInEveryKind) {
  const text::Time now{1'000'000, 0, std::nullopt};
  const auto hour = std::chrono::hours(1);
  // Builds a timestamp agoNs before now; a negative value lies in the future. With now at
  // 1,000,000 s, at(h) gives 996,400 s and at(-h) gives 1,003,600 s. The product stays positive
  // for all offsets used here, so the remainder is a valid nanosecond part.
  auto at = [&](int64_t agoNs) {
    __int128 t = static_cast<__int128>(now.sec) * kSec - agoNs;
    return FileTime{static_cast<int64_t>(t / kSec), static_cast<uint32_t>(t % kSec)};
  };
  const int64_t h = 3600 * kSec;
  FileTimes oldMod{at(10 * h), at(10 * h), at(10 * h), at(10 * h), true, true};
  FileTimes exact{at(h), at(h), at(h), at(h), true, true};
  FileTimes future{at(-h), at(-h), at(-h), at(-h), true, true};
  // Created and modified long ago, read and changed a moment ago.
  FileTimes oldButTouched{at(kSec), at(10 * h), at(kSec), at(10 * h), true, true};
  FileTimes noBirth = oldButTouched;
  // The birth time is made recent on purpose, and the change time copied from oldButTouched is
  // already one second old. If either cleared flag below were ignored, the newer check would
  // return true instead of the expected false.
  noBirth.btime = at(kSec);
  noBirth.hasBirthTime = false;
  noBirth.hasChangeTime = false;
  struct Case {
    const char* name;
    const FileTimes* times;
    pathTimeType type;
    // Expected results for olderThan true and false. They are not opposites: an object exactly Age
    // old passes neither, and one with both an old and a recent timestamp passes both under
    // TimeAny, because one passing kind is enough.
    bool older, newer;
  };
  const Case cases[] = {
      {"exactly Age ago is neither", &exact, TimeAny, false, false},
      {"one ns past Age", &oldMod, TimeModified, true, false},
      {"future time is newer, never older", &future, TimeModified, false, true},
      {"modification time alone", &oldButTouched, TimeModified, true, false},
      {"any kind may pass", &oldButTouched, TimeAny, true, true},
      {"access time", &oldButTouched, TimeAccessed, false, true},
      {"change or birth", &oldButTouched, TimeChanged | TimeCreated, true, true},
      {"kinds the filesystem lacks are skipped", &noBirth, TimeCreated | TimeChanged, false, false},
      {"no timestamps", nullptr, TimeAny, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filterTimes(c.times, hour, c.type, true, now), c.older);
    EXPECT_EQ(filterTimes(c.times, hour, c.type, false, now), c.newer);
  }
  EXPECT_FALSE(filterTimes(&oldMod, std::nullopt, TimeAny, true, now)) << "no Age, no pass";
  // The file is exactly 36,000,000,000,000 ns old. An Age one nanosecond shorter passes and the
  // equal Age in the next check does not, which pins the comparison as strict.
  EXPECT_TRUE(filterTimes(&oldMod, std::chrono::nanoseconds(10 * h - 1), TimeModified, true, now));
  EXPECT_FALSE(filterTimes(&oldMod, std::chrono::nanoseconds(10 * h), TimeModified, true, now));

  // The elapsed time saturates instead of wrapping: a timestamp far before a far-away Now is
  // older than the largest Age short of the limit, and a far-future one newer than the smallest.
  const text::Time farNow{std::numeric_limits<int64_t>::max() / 2, 0, std::nullopt};
  FileTimes ancient{};
  // The distance from here to farNow is far more seconds than 64 bits of nanoseconds can hold:
  // farNow alone is about 4.6e18 s, while the nanosecond limit is about 9.2e18 ns, or some 292
  // years.
  ancient.mtime = FileTime{std::numeric_limits<int64_t>::min() / 2, 0};
  // One below the limit, because the comparison is strict: an elapsed time saturated at the
  // maximum is greater than max - 1 but would not be greater than the maximum itself.
  const auto max = std::chrono::nanoseconds(std::numeric_limits<int64_t>::max() - 1);
  EXPECT_TRUE(filterTimes(&ancient, max, TimeModified, true, farNow));
  FileTimes farFuture{};
  farFuture.mtime = FileTime{std::numeric_limits<int64_t>::max() / 2, 0};
  // The mirror case: elapsed time saturated at the minimum is strictly less than min + 1. If it
  // wrapped to a positive value, the file would no longer count as newer.
  const auto min = std::chrono::nanoseconds(std::numeric_limits<int64_t>::min() + 1);
  EXPECT_TRUE(filterTimes(&farFuture, min, TimeModified, false, text::Time{-farNow.sec, 0, std::nullopt}));
}

// A fresh tree for each test, so a test may remove or replace objects freely. It holds eleven
// objects with the root: five regular files, three directories, two links and a FIFO. Four of the
// regular files match kBackupPattern, and so do the names of the FIFO and of one link, which lets
// tests tell a name miss from a type miss.
class FsSearchTree : public testing::Test {
 protected:
  // root/
  //   .hidden.bak  a.bak  b.bak.tmp  fifo.bak (FIFO)  link.bak -> sub  dangling -> nowhere
  //   sub/  c.7z  deep/  d.bak
  void SetUp() override {
    // The root sits one level below the temporary directory, so tests can place other objects next
    // to it without the search meeting them.
    root_ = dir_ / "root";
    test::makeDirs(root_ + "/sub/deep");
    for (const char* f : {"/.hidden.bak", "/a.bak", "/b.bak.tmp", "/sub/c.7z", "/sub/deep/d.bak"}) {
      test::writeFile(root_ + f, "12345");
    }
    // A fatal failure in SetUp keeps the test body from running, so tests can count on the whole
    // tree being there.
    ASSERT_EQ(::mkfifo((root_ + "/fifo.bak").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("sub", (root_ + "/link.bak").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (root_ + "/dangling").c_str()), 0);
  }
  TempDir dir_;
  std::string root_;
};

// Runs one search under different semaphores and pools and expects identical lists. Results may
// arrive in another order each time, but SearchFsPaths sorts them by path, so plain equality
// works.
TEST_F(FsSearchTree, SameOutcomeWithAnyBoundAndPool) {
  FsSearchCriteria c;
  c.Root = root_ + "//";  // canonicalised in the search's copy only
  c.BasePtrn = kBackupPattern;
  const std::vector<std::pair<std::string, std::string>> hits = {
      {"/.hidden.bak", ""}, {"/a.bak", ""}, {"/sub/c.7z", ""}, {"/sub/deep/d.bak", ""}};
  // The FIFO and link.bak pass the name pattern and fail on their type, while the directories
  // already fail on the name. The root comes first because its path is a prefix of all the others.
  const std::vector<std::pair<std::string, std::string>> misses = {
      {".", std::string(MissBasePtrn)},           {"/b.bak.tmp", std::string(MissBasePtrn)},
      {"/dangling", std::string(MissBasePtrn)},   {"/fifo.bak", std::string(MissTargetType)},
      {"/link.bak", std::string(MissTargetType)},  // judged as the link, never entered
      {"/sub", std::string(MissBasePtrn)},        {"/sub/deep", std::string(MissBasePtrn)},
  };
  // A semaphore of one unit forces evaluations to take turns, 4096 is more than the tree has
  // objects, and 0 units means no bound, just as a null pointer does.
  workers::Semaphore one(1), many(4096), unbounded(0);
  workers::Pool single(1);
  struct Case {
    const char* name;
    workers::Semaphore* sem;
    workers::Pool* pool;
  };
  const Case cases[] = {{"workers 1", &one, nullptr},
                        {"workers 4096", &many, nullptr},
                        {"workers 0", &unbounded, nullptr},
                        {"no semaphore, one thread", nullptr, &single}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto out = SearchFsPaths(c, k.sem, k.pool);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(listing(out.hits, root_), hits);
    EXPECT_EQ(listing(out.misses, root_), misses);
    ASSERT_FALSE(out.hits.empty());
    // Index 1 is a.bak because '.' sorts before 'a' and puts .hidden.bak first. Its size is that
    // of the five bytes "12345" written in SetUp.
    const FsSearchResult& a = out.hits[1];
    EXPECT_EQ(a.Size, 5u);
    EXPECT_EQ(a.Mode & modeAnyExceptRegular, 0u);
    EXPECT_TRUE(a.HasTimes);
    EXPECT_EQ(a.Name(), "a.bak");
  }
  // The search must work on its own copy of the criteria; the caller's spelling with the two
  // slashes stays as it was.
  EXPECT_EQ(c.Root, root_ + "//");
}

// Covers what a root may be (missing, a file, a link, a directory) and how TargetType and NoFiles
// combine. Regular files have no type bit, so TargetType cannot exclude them; that takes NoFiles,
// and the two yield different miss reasons.
TEST_F(FsSearchTree, RootsAndTargetTypes) {
  test::writeFile(dir_ / "file.bak", "x");
  ASSERT_EQ(::symlink(root_.c_str(), (dir_ / "rootlink").c_str()), 0);
  struct Case {
    const char* name;
    std::string root;
    pathMode target;
    bool noFiles;
    std::vector<std::pair<std::string, std::string>> hits, misses;
  };
  const std::string miss = std::string(MissTargetType), noFiles = std::string(MissNoFiles);
  // A missing root is a miss with MissNoMetadata and not an error. The root link is judged as a
  // link even though it points at a directory, so nothing below it shows up in either list.
  const Case cases[] = {
      {"missing root", dir_ / "missing", 0, false, {}, {{dir_ / "missing", std::string(MissNoMetadata)}}},
      {"file root", dir_ / "file.bak", 0, false, {{dir_ / "file.bak", ""}}, {}},
      {"link to a directory is only the link", dir_ / "rootlink", 0, false, {}, {{dir_ / "rootlink", miss}}},
      {"link root as a hit", dir_ / "rootlink", modeSymlink, true, {{dir_ / "rootlink", ""}}, {}},
      {"directories only",
       root_,
       modeDir,
       true,
       {{root_, ""}, {root_ + "/sub", ""}, {root_ + "/sub/deep", ""}},
       {{root_ + "/.hidden.bak", noFiles},
        {root_ + "/a.bak", noFiles},
        {root_ + "/b.bak.tmp", noFiles},
        {root_ + "/dangling", miss},
        {root_ + "/fifo.bak", miss},
        {root_ + "/link.bak", miss},
        {root_ + "/sub/c.7z", noFiles},
        {root_ + "/sub/deep/d.bak", noFiles}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FsSearchCriteria c;
    c.Root = k.root;
    c.TargetType = k.target;
    c.NoFiles = k.noFiles;
    auto out = SearchFsPaths(c);
    EXPECT_TRUE(out.errors.empty());
    // The empty root keeps full paths in the listing, since several cases have a root outside
    // root_.
    EXPECT_EQ(listing(out.hits, ""), k.hits);
    EXPECT_EQ(listing(out.misses, ""), k.misses);
  }
}

// Calls Match directly. Most cases would fail more than one test, so the reported reason shows
// which ran first: path pattern, base pattern, age, then type.
TEST_F(FsSearchTree, MatchTestsInOrder) {
  const std::string file = root_ + "/b.bak.tmp";
  setMtime(file, 1000);
  FsSearchCriteria base;
  // Now is 8,200 s and the file was modified at 1,000 s, so it is 7,200 s old. That is not less
  // than the 3,600 s of Age, hence the miss unless a case sets OlderThan or drops Age.
  base.Now = text::Time{1000 + 7200, 0, std::nullopt};
  base.Age = std::chrono::hours(1);
  base.AgeType = TimeModified;
  base.OlderThan = false;  // the file is two hours old: fails the age test
  struct Case {
    const char* name;
    std::string path;
    // Changes a copy of base made for this one case, so nothing a case sets leaks into the next.
    std::function<void(FsSearchCriteria&)> set;
    std::string reason;
  };
  const Case cases[] = {
      {"path pattern first", file,
       [](auto& c) {
         c.PathPtrn = std::make_shared<RE2>("nomatch");
         c.BasePtrn = kBackupPattern;
       },
       std::string(MissPathPtrn)},
      {"base pattern before age", file, [](auto& c) { c.BasePtrn = kBackupPattern; },
       std::string(MissBasePtrn)},
      {"unanchored base pattern", file, [](auto& c) { c.BasePtrn = std::make_shared<RE2>("bak"); },
       std::string(MissAge)},
      {"age before type", file, [](auto& c) { c.NoFiles = true; }, std::string(MissAge)},
      {"older passes", file, [](auto& c) { c.OlderThan = true; }, ""},
      {"type last", file,
       [](auto& c) {
         c.OlderThan = true;
         c.NoFiles = true;
       },
       std::string(MissNoFiles)},
      {"link read as the link", root_ + "/link.bak", [](auto& c) { c.Age.reset(); },
       std::string(MissTargetType)},
      {"link followed without an entry", root_ + "/link.bak",
       [](auto& c) {
         // Without an Age the type alone decides. The link is then read through to the directory
         // "sub", so modeDir makes it a hit; the case before, which does not follow, reports the
         // type of the link itself.
         c.Age.reset();
         c.FollowSymlinks = true;
         c.TargetType = modeDir;
       },
       ""},
      // Without timestamps the age test fails even though the link itself is there.
      {"dangling link, age set", root_ + "/dangling", [](auto& c) { c.TargetType = modeSymlink; },
       std::string(MissAge)},
      {"gone", root_ + "/gone", [](auto&) {}, std::string(MissNoMetadata)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FsSearchCriteria c = base;
    k.set(c);
    auto r = Match(c, k.path);
    // An object that is gone still yields a result, with MissNoMetadata as its reason; an error
    // here would mean that the judgement itself could not be made.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->MissReason, k.reason);
    EXPECT_EQ(r->Path, k.path);
  }
  // An entry listed from its directory is read itself, not through the link.
  int dirFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  FsSearchCriteria follow;
  follow.FollowSymlinks = true;
  follow.TargetType = modeDir;
  // The same link and the same criteria as the followed case above, but now with a directory
  // entry. The entry takes precedence over FollowSymlinks, so the verdict turns from a hit into a
  // type miss. The descriptor has to stay open until Match returns.
  DirEntry de{dirFd, "link.bak"};
  auto r = Match(follow, root_ + "/link.bak", &de);
  ::close(dirFd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MissReason, MissTargetType);
  EXPECT_NE(r->Mode & modeSymlink, 0u);
}

TEST(FsSearch, NamesThatAreNotUtf8MatchAsReplacementCharacters) {
  TempDir dir;
  const std::string root = dir / "root";
  test::makeDirs(root + "/d\xe9p\xf4t");
  // The names cover a lone Latin-1 byte, two bytes that never occur in UTF-8, a valid two-byte
  // character, a lead byte cut off by the dot, and a stray byte after "bak". The last one puts a
  // character between the suffix and the end, so the anchored pattern must not match it.
  for (const char* name : {"/caf\xe9.bak", "/\xff\xfe.7z", "/ok\xc3\xa9.bak", "/trunc\xc3.bak", "/x.bak\xe9",
                           "/d\xe9p\xf4t/inner.bak"}) {
    test::writeFile(root + name, "");
  }
  // RE2 reads patterns and text as UTF-8 by default, where a lone 0xE9 is not valid. With Latin-1
  // each byte is one character, so this pattern can name the raw byte.
  auto latin1 = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return std::make_shared<const RE2>("^caf\xe9", o);
  };
  struct Case {
    const char* name;
    std::shared_ptr<const RE2> base, path;
    std::vector<std::string> hits;
  };
  // Expected hits are in byte order of the path, so the name starting with 0xFF comes last. Paths
  // in the results keep their original bytes; the replacement affects what the pattern sees and
  // not what is returned.
  const Case cases[] = {
      {"the callers' pattern",
       kBackupPattern,
       nullptr,
       {"/caf\xe9.bak", "/d\xe9p\xf4t/inner.bak", "/ok\xc3\xa9.bak", "/trunc\xc3.bak", "/\xff\xfe.7z"}},
      {"one character per invalid byte",
       std::make_shared<const RE2>("^caf.\\.bak$"),
       nullptr,
       {"/caf\xe9.bak"}},
      {"the replacement character itself",
       std::make_shared<const RE2>("^\\x{FFFD}{2}\\."),
       nullptr,
       {"/\xff\xfe.7z"}},
      {"full path", nullptr, std::make_shared<const RE2>("/d.p.t/inner\\.bak$"), {"/d\xe9p\xf4t/inner.bak"}},
      {"a Latin-1 pattern sees the bytes", latin1(), nullptr, {"/caf\xe9.bak"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FsSearchCriteria c;
    c.Root = root;
    c.BasePtrn = k.base;
    c.PathPtrn = k.path;
    c.NoMismatch = true;
    auto out = SearchFsPaths(c);
    EXPECT_TRUE(out.errors.empty());
    std::vector<std::string> hits;
    for (const auto& h : out.hits) hits.push_back(std::string(h.Path).substr(root.size()));
    EXPECT_EQ(hits, k.hits);
  }
}

// Shows when the search looks at a link's target. It does so for the timestamps if TargetType
// admits links, and otherwise reports the type miss at once.
TEST(FsSearch, LinksAreFollowedOnlyWhereTheyCanBeHits) {
  TempDir dir;
  const std::string root = dir / "root";
  test::makeDirs(root);
  test::writeFile(root + "/file", "");
  test::writeFile(root + "/target.bak", "");
  setMtime(root + "/target.bak", 1000);
  setMtime(root + "/file", 1000);
  // Neither this link nor "through" can be resolved: the first leads back to itself, and the
  // second treats a regular file as a directory. Both must end as ordinary misses without an
  // error.
  ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);           // ln -s x x
  ASSERT_EQ(::symlink("file/x", (root + "/through").c_str()), 0);      // ln -s file/x
  ASSERT_EQ(::symlink("target.bak", (root + "/old.bak").c_str()), 0);  // to an old file
  const std::string type = std::string(MissTargetType), age = std::string(MissAge);
  struct Case {
    const char* name;
    pathMode target;
    std::vector<std::pair<std::string, std::string>> links;  // (name, reason)
    bool linkTimes;
  };
  // In the second case old.bak takes its age from its target, last modified at 1,000 s, and is a
  // hit although the link was just made. The two unresolvable links have no timestamps, so they
  // fail the age test.
  const Case cases[] = {
      // Never followed: the old target does not turn the type miss into anything else, and
      // the link carries no timestamps.
      {"links cannot be hits", 0, {{"/loop", type}, {"/old.bak", type}, {"/through", type}}, false},
      {"links can be hits", modeSymlink, {{"/loop", age}, {"/old.bak", ""}, {"/through", age}}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FsSearchCriteria c;
    c.Root = root;
    c.TargetType = k.target;
    c.Age = std::chrono::hours(1);
    c.AgeType = TimeModified;
    c.OlderThan = true;
    auto out = SearchFsPaths(c);
    for (const auto& e : out.errors) ADD_FAILURE() << e.text();
    std::vector<std::pair<std::string, std::string>> links;
    // A link may land in either list depending on the case, so both are gathered and then sorted
    // into one.
    for (const auto* list : {&out.hits, &out.misses}) {
      for (const auto& r : *list) {
        // The mode still carries the link bit when the timestamps came from the target, so this
        // picks out the links in both cases.
        if (!(r.Mode & modeSymlink)) continue;
        links.emplace_back(std::string(r.Path).substr(root.size()), std::string(r.MissReason));
        EXPECT_EQ(r.HasTimes, k.linkTimes && r.Name() == "old.bak") << r.Path;
      }
    }
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, k.links);
  }
}

// A search whose misses nobody receives reads only the entries that can be hits (by their
// listed type and base name); its hits, with everything they carry, are those of a search that
// reads and judges every entry. Added to the tree: an old file, a directory and a FIFO whose
// names match, an old and a fresh file behind links whose names match, a link into a directory.
TEST_F(FsSearchTree, HitsAloneAreTheHitsOfAWalkThatReadsEverything) {
  // old lies 60 days before now and the Age below is 30 days, so a file stamped old is clearly
  // older. fresh.bak, at 60 seconds, is clearly newer.
  const int64_t now = 2'000'000'000, old = now - 3600 * 24 * 60;
  test::makeDirs(root_ + "/dir.bak/inner");
  test::writeFile(root_ + "/dir.bak/inner/e.bak", "123");
  test::writeFile(root_ + "/sub/fresh.bak", "1");
  ASSERT_EQ(::mkfifo((root_ + "/sub/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("a.bak", (root_ + "/to-old.bak").c_str()), 0);
  ASSERT_EQ(::symlink("sub/fresh.bak", (root_ + "/to-fresh.bak").c_str()), 0);
  ASSERT_EQ(::symlink("dir.bak", (root_ + "/to-dir").c_str()), 0);
  // The stamps come after all objects exist, because creating an entry in dir.bak updates the
  // modification time of that directory and would undo an earlier stamp.
  for (const char* f : {"/a.bak", "/.hidden.bak", "/dir.bak", "/fifo.bak", "/dir.bak/inner/e.bak"}) {
    setMtime(root_ + f, old);
  }
  setMtime(root_ + "/sub/fresh.bak", now - 60);
  struct Case {
    const char* name;
    pathMode target;
    bool noFiles, follow, olderThan, pattern;
  };
  const Case cases[] = {
      {"cull: old backups", 0, false, false, true, true},
      {"file age: fresh backups, through links", 0, false, true, false, true},
      {"old directories and links", modeDir | modeSymlink, true, false, true, true},
      {"old FIFOs and files, any name", modePipe, false, false, true, false},
      {"fresh links of any name", modeSymlink, true, true, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FsSearchCriteria c;
    c.Root = root_;
    c.TargetType = k.target;
    c.NoFiles = k.noFiles;
    c.FollowSymlinks = k.follow;
    if (k.pattern) c.BasePtrn = kBackupPattern;
    c.Age = std::chrono::hours(24 * 30);
    c.AgeType = TimeModified;
    c.OlderThan = k.olderThan;
    c.Now = text::Time{now, 0, std::nullopt};
    auto every = SearchFsPaths(c);
    // The one difference between the two searches. Anything that differs in the hits is therefore
    // due to the shortcut taken when misses are not wanted.
    c.NoMismatch = true;
    auto hitsOnly = SearchFsPaths(c);
    EXPECT_TRUE(every.errors.empty());
    EXPECT_TRUE(hitsOnly.errors.empty());
    EXPECT_TRUE(hitsOnly.misses.empty());
    // Keeps the comparison below from passing on two empty lists.
    EXPECT_FALSE(every.hits.empty());
    // Turns a hit into text with its metadata and not just its path, so a search that skips reads
    // is caught if it leaves size, inode or timestamps unfilled.
    auto fingerprint = [&](const std::vector<FsSearchResult>& rs) {
      std::vector<std::string> out;
      for (const auto& r : rs) {
        out.push_back(fmt::format("{} mode={:o} size={} ino={} times={} mtime={}",
                                  std::string(r.Path).substr(root_.size()), r.Mode, r.Size, r.Ino, r.HasTimes,
                                  r.Times.mtime.sec));
      }
      return out;
    };
    EXPECT_EQ(fingerprint(hitsOnly.hits), fingerprint(every.hits));
  }
}

TEST_F(FsSearchTree, AgeAgainstOneNowPerSearch) {
  const int64_t now = 2'000'000'000;
  // Being exactly as old as Age, this file passes in neither direction and is missing from both
  // expected lists.
  setMtime(root_ + "/a.bak", now - 3600);           // exactly the age
  setMtime(root_ + "/.hidden.bak", now - 3601);     // older
  setMtime(root_ + "/sub/c.7z", now - 3599);        // newer
  setMtime(root_ + "/sub/deep/d.bak", now + 3600);  // in the future
  for (bool older : {true, false}) {
    SCOPED_TRACE(older ? "older" : "newer");
    FsSearchCriteria c;
    c.Root = root_;
    c.BasePtrn = kBackupPattern;
    c.Age = std::chrono::hours(1);
    c.AgeType = TimeModified;
    c.OlderThan = older;
    c.Now = text::Time{now, 0, std::nullopt};
    auto out = SearchFsPaths(c);
    std::vector<std::pair<std::string, std::string>> want;
    if (older) {
      want = {{"/.hidden.bak", ""}};
    } else {
      // The future file counts as newer: its elapsed time is -3,600 s, which is less than 3,600 s.
      want = {{"/sub/c.7z", ""}, {"/sub/deep/d.bak", ""}};
    }
    EXPECT_EQ(listing(out.hits, root_), want);
  }
  // Unset, Now is read by the search (the caller's criteria stay as they were).
  FsSearchCriteria c;
  c.Root = root_;
  c.Age = std::chrono::hours(1);
  auto out = SearchFsPaths(c);
  // TargetType is 0, so directories, links and the FIFO cannot be hits. That leaves the five
  // regular files SetUp just wrote, b.bak.tmp included since there is no pattern.
  EXPECT_EQ(out.hits.size(), 5u) << "every regular file is newer than an hour";
  EXPECT_FALSE(c.Now);
}

// A receiver set that records what arrives, in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  int done = 0;
  // The search calls its receivers one at a time, but a test may read events from another thread
  // while the search runs, and the lock covers that case.
  void record(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Assigning through the base reference copies the criteria and leaves the receivers to be set
  // here. The lambdas hold this, so the Recorder must outlive the search. done is changed without
  // the lock and may be read once the search has returned or its thread is joined.
  FsSearchCriteriaAsync make(const FsSearchCriteria& c) {
    FsSearchCriteriaAsync a;
    static_cast<FsSearchCriteria&>(a) = c;
    a.OnDone = [this] { ++done; };
    a.OnHit = [this](FsSearchResult&& r) { record("hit " + r.Path); };
    a.OnMiss = [this](FsSearchResult&& r) { record("miss " + r.Path); };
    a.OnError = [this](const Error& e) { record("error " + e.text()); };
    return a;
  }
};

// Takes away one receiver at a time and checks what still arrives. The root is a single file, so a
// search that runs produces at most one event.
TEST_F(FsSearchTree, MissingReceivers) {
  FsSearchCriteria c;
  c.Root = root_ + "/a.bak";
  struct Case {
    const char* name;
    std::function<void(FsSearchCriteriaAsync&)> set;
    std::vector<std::string> events;
    int done;
  };
  // Without OnDone there is just the error and nobody to tell of the end, so done stays 0. A
  // missing hit or miss receiver gives its error and then OnDone, with no result handed out, even
  // though a.bak would have been a hit for the receiver that remains.
  const Case cases[] = {
      {"no completion", [](auto& a) { a.OnDone = nullptr; }, {"error " + ErrNilWg.text()}, 0},
      {"no hit receiver", [](auto& a) { a.OnHit = nullptr; }, {"error " + ErrNilMatchChan.text()}, 1},
      {"no miss receiver", [](auto& a) { a.OnMiss = nullptr; }, {"error " + ErrNilMismatchChan.text()}, 1},
      {"hits not wanted",
       [](auto& a) {
         a.OnHit = nullptr;
         a.NoMatch = true;
         a.TargetType = modeDir;
       },
       {},
       1},
      {"misses not wanted",
       [](auto& a) {
         a.OnMiss = nullptr;
         a.NoMismatch = true;
       },
       {"hit " + root_ + "/a.bak"},
       1},
      {"hits taken by place",
       [](auto& a) {
         a.OnHit = nullptr;
         a.OnHitAt = [](const FoundAt&, FsSearchResult&&) {};
       },
       {},
       1},
      {"misses taken by place",
       [](auto& a) {
         a.OnMiss = nullptr;
         a.OnMissAt = [](const FoundAt&, FsSearchResult&&) {};
       },
       {"hit " + root_ + "/a.bak"},
       1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Recorder rec;
    auto a = rec.make(c);
    // Applied after make has filled in all receivers, so a case removes or replaces just the ones
    // it names.
    k.set(a);
    SearchFsPathsAsync(std::move(a));
    EXPECT_EQ(rec.events, k.events);
    EXPECT_EQ(rec.done, k.done);
  }
  // With hits unwanted the search still hands out the misses.
  Recorder rec;
  FsSearchCriteria dirs = c;
  dirs.Root = root_ + "/sub";
  dirs.NoMatch = true;
  auto a = rec.make(dirs);
  a.OnHit = nullptr;
  SearchFsPathsAsync(std::move(a));
  std::sort(rec.events.begin(), rec.events.end());
  // With TargetType 0 the two directories are misses, while c.7z and d.bak are hits that nobody
  // asked for and so leave no event.
  EXPECT_THAT(rec.events, ElementsAre("miss " + root_ + "/sub", "miss " + root_ + "/sub/deep"));
  EXPECT_EQ(rec.done, 1);
}

// Receivers of places get what receivers of paths get, each result named by its directory and
// its name, without a path; a tag set on a directory stays with it for the whole search.
TEST_F(FsSearchTree, PlacesNameWhatPathsName) {
  const std::string chain = test::makeDeepChain(root_ + "/sub", 17, 'n', "deep.bak", "x");
  struct Case {
    const char* name;
    std::string root;
    pathMode type;
  };
  const Case cases[] = {
      {"tree", root_, modeDir},
      {"a file for a root", root_ + "/a.bak", 0},
      {"a chain longer than PATH_MAX", root_ + "/sub", modeDir | modePipe},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FsSearchCriteria c;
    c.Root = k.root;
    c.BasePtrn = kBackupPattern;
    c.TargetType = k.type;
    std::vector<std::string> want, got, tagged;
    auto out = SearchFsPaths(c);
    for (const auto& r : out.hits) want.push_back("hit " + r.Path);
    for (const auto& r : out.misses) want.push_back("miss " + r.Path + " " + std::string(r.MissReason));
    // Without at least one hit the comparison at the end would say nothing about OnHitAt.
    ASSERT_GT(out.hits.size(), 0u);
    FsSearchCriteriaAsync a;
    static_cast<FsSearchCriteria&>(a) = c;
    // Turns a place back into the text that the path search gives. kind already ends in a space.
    // For the root dir is null and the name is the whole path, so it is used as it stands.
    auto record = [&](const char* kind, const FoundAt& at, const FsSearchResult& r) {
      EXPECT_TRUE(r.Path.empty());
      if (at.dir != nullptr) {
        // Tag 0 means a directory not met yet. Its tag becomes its position in tagged plus one, so
        // the first directory gets 1 and its path is at index 0. Each later result from that
        // directory must lead back to the same path, which fails if a tag were lost or shared.
        if (at.dir->tag() == 0) {
          tagged.push_back(at.dir->path());
          at.dir->setTag(tagged.size());
        }
        EXPECT_EQ(tagged[at.dir->tag() - 1], at.dir->path());
      }
      std::string e = std::string(kind) + (at.dir ? at.dir->pathOf(at.name) : std::string(at.name));
      if (!r.isHit()) e += " " + std::string(r.MissReason);
      got.push_back(std::move(e));
    };
    a.OnDone = [] {};
    a.OnError = [&](const Error& e) { ADD_FAILURE() << e.text(); };
    a.OnHitAt = [&](const FoundAt& at, FsSearchResult&& r) { record("hit ", at, r); };
    a.OnMissAt = [&](const FoundAt& at, FsSearchResult&& r) { record("miss ", at, r); };
    SearchFsPathsAsync(std::move(a));
    // want lists all hits before all misses and got is in the order of the walk, so both are
    // sorted before they are compared.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(FsSearchTree, DirectoryGoneBeforeListingIsJudgedAgain) {
  // The root's entries are handed out before its subdirectories are opened: removing one
  // directory and replacing another with a link from the receiver races the walk every time.
  test::makeDirs(root_ + "/swapped/inner");
  // Each case expects two events for one path: first the directory as the root's listing showed
  // it, a type miss, then the fresh judgement once it could not be opened. That is MissNoMetadata
  // if it is gone, or again a type miss if a link took its place.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> events;
  };
  const std::string sub = root_ + "/sub", swapped = root_ + "/swapped";
  const Case cases[] = {
      {"removed",
       [&] { ASSERT_EQ(std::system(("rm -rf " + sub).c_str()), 0); },
       {"miss " + sub + " " + std::string(MissNoMetadata),
        "miss " + sub + " " + std::string(MissTargetType)}},
      {"replaced by a link",
       [&] {
         ASSERT_EQ(std::system(("rm -rf " + swapped).c_str()), 0);
         ASSERT_EQ(::symlink("sub", swapped.c_str()), 0);
       },
       {"miss " + swapped + " " + std::string(MissTargetType),
        "miss " + swapped + " " + std::string(MissTargetType)}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Cuts the path out of "miss <path> <reason>": 5 skips "miss " and the next space ends the
    // path. This relies on the temporary path having no spaces.
    const std::string target = k.events[0].substr(5, k.events[0].find(' ', 5) - 5);
    std::vector<std::string> events;
    bool changed = false;
    FsSearchCriteriaAsync a;
    a.Root = root_;
    a.NoMatch = true;
    a.OnDone = [] {};
    a.OnError = [&](const Error& e) { events.push_back("error " + e.text()); };
    a.OnMiss = [&](FsSearchResult&& r) {
      // The path is reported twice, so the flag keeps the change to the first time. It is set
      // before change() runs.
      if (r.Path == target && !changed) {
        changed = true;
        k.change();
      }
      // Reports from below the target are recorded too, so the exact list also proves that the
      // walk did not enter the removed directory or follow the new link.
      if (r.Path == target || r.Path.starts_with(target + "/")) {
        events.push_back("miss " + r.Path + " " + std::string(r.MissReason));
      }
    };
    SearchFsPathsAsync(std::move(a));
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, k.events);
  }
}

// Checks that what the search records about a hit is enough for the action layer to find the very
// same object later, and to refuse another object under the same path.
TEST_F(FsSearchTree, HitsPinForActionsUntilReplaced) {
  FsSearchCriteria c;
  c.Root = root_;
  c.BasePtrn = kBackupPattern;
  // Adds the FIFO to the hits, so an object that is not a regular file is pinned as well. No
  // directory name in the tree matches the pattern, and a.bak stays at index 1.
  c.TargetType = modeDir | modePipe;
  auto out = SearchFsPaths(c);
  auto root = safefs::Root::open(root_);
  ASSERT_TRUE(root);
  safefs::ParentCache cache(*root);
  for (const auto& hit : out.hits) {
    SCOPED_TRACE(hit.Path);
    EXPECT_TRUE(cache.pin(hit.Path, identityOf(hit))) << "the object the walk saw";
  }
  const auto& a = out.hits[1];
  ASSERT_EQ(a.Name(), "a.bak");
  ASSERT_EQ(::unlink(a.Path.c_str()), 0);
  test::writeFile(a.Path, "new");  // may reuse the inode number, never the birth time
  auto pinned = cache.pin(a.Path, identityOf(a));
  ASSERT_FALSE(pinned);
  // The refusal must be the specific "changed" error, so that a caller can tell a replaced object
  // from a failure to open it.
  EXPECT_TRUE(safefs::isChanged(pinned.error())) << pinned.error().text();
}

TEST_F(FsSearchTree, ActionsSplitHitsBeneathTheRootAsWrittenForTheSearch) {
  // The administrator's spelling of the root reaches both the search and the action layer.
  for (const std::string& written : {root_ + "//", dir_.path() + "//./root/../root/"}) {
    SCOPED_TRACE(written);
    FsSearchCriteria c;
    c.Root = written;
    c.BasePtrn = kBackupPattern;
    auto out = SearchFsPaths(c);
    ASSERT_EQ(out.hits.size(), 4u);
    auto root = safefs::Root::open(written);
    ASSERT_TRUE(root) << root.error().text();
    // Both sides must arrive at the same canonical path. Hit paths begin with the search's form of
    // the root, and pin has to place them beneath the root opened here.
    EXPECT_EQ(root->path(), root_);
    safefs::ParentCache cache(*root);
    for (const auto& hit : out.hits) {
      auto pinned = cache.pin(hit.Path, identityOf(hit));
      EXPECT_TRUE(pinned) << pinned.error().text();
    }
  }
}

TEST_F(FsSearchTree, ResultsOutliveTheSearchAndReadAsText) {
  // Records taken from the receivers are kept after the search and the outcome are gone: each
  // keeps the pooled storage of its path.
  std::vector<FsSearchResult> kept;
  {
    FsSearchCriteria c;
    c.Root = root_;
    c.BasePtrn = kBackupPattern;
    auto out = SearchFsPaths(c);
    kept.push_back(out.hits[1]);               // a copy
    // Index 0 of the misses is the root itself, so this is b.bak.tmp, which fails the name
    // pattern. Both records are read after the block has destroyed the outcome.
    kept.push_back(std::move(out.misses[1]));  // moved out of the outcome
  }
  ASSERT_EQ(kept.size(), 2u);
  const FsSearchResult& hit = kept[0];
  const FsSearchResult& miss = kept[1];
  EXPECT_EQ(hit.Path, root_ + "/a.bak");
  EXPECT_EQ(std::string_view(hit.Path), root_ + "/a.bak");
  // Equal lengths show that c_str() ends where the path ends, with no zero byte inside and nothing
  // trailing.
  EXPECT_EQ(std::strlen(hit.Path.c_str()), hit.Path.size());
  EXPECT_EQ(std::string(hit.Path.begin(), hit.Path.end()), root_ + "/a.bak");
  EXPECT_EQ(hit.Path.back(), 'k');
  EXPECT_EQ(hit.Name(), "a.bak");
  EXPECT_TRUE(hit.isHit());
  // A hit has an empty reason, which leaves nothing between the two bars.
  EXPECT_EQ(fmt::format("{}|{}|{}", hit.Path, hit.MissReason, miss.MissReason),
            root_ + "/a.bak||Base name does not match BasePtrn");
  EXPECT_EQ(miss.MissReason, "Base name does not match BasePtrn");
  EXPECT_EQ(std::string("miss ") + miss.Path, "miss " + root_ + "/b.bak.tmp");
  // A record made by hand owns its path.
  FsSearchResult own;
  own.Path = std::string("/x/") + "y.bak";
  own.MissReason = MissAge;
  FsSearchResult copy = own;
  // Reassigning the source after the copy shows that the two records do not share a path that can
  // change under either of them.
  own.Path = "/elsewhere";
  EXPECT_EQ(copy.Path, "/x/y.bak");
  EXPECT_EQ(copy.Name(), "y.bak");
  EXPECT_FALSE(copy.isHit());
  EXPECT_EQ(std::string(copy.MissReason), std::string(MissAge));
  // Packed times keep every second of a far past or future, up to the packing's ends.
  EXPECT_EQ(FileTime(-62'135'596'800, 999'999'999).time().sec, -62'135'596'800);  // year 1
  // Seconds beyond what the packing holds are clamped to its ends, so an extreme timestamp stays
  // extreme and does not wrap to the other side.
  EXPECT_EQ(FileTime(std::numeric_limits<int64_t>::max(), 0).sec, FileTime::kMaxSec);
  EXPECT_EQ(FileTime(std::numeric_limits<int64_t>::min(), 0).sec, FileTime::kMinSec);
}

TEST(FsSearchDeathTest, NoErrorReceiverAborts) {
  FsSearchCriteriaAsync a;
  a.OnDone = [] {};
  // EXPECT_DEATH runs the statement in a child process and matches the text against its error
  // output, so neither the abort nor the move of a touches this process.
  EXPECT_DEATH(SearchFsPathsAsync(std::move(a)), "an initialized error channel is required");
}

// Holds back the one unit the search needs and checks that no result arrives until it is released.
TEST_F(FsSearchTree, WalkWaitsForTheSemaphore) {
  workers::Semaphore sem(1);
  sem.acquire();  // the only unit is taken: the walk must pause before judging anything
  Recorder rec;
  FsSearchCriteria c;
  c.Root = root_;
  auto a = rec.make(c);
  a.Semaphore = &sem;
  // The search needs a thread of its own because it blocks on the semaphore, and this thread is
  // the one that releases it.
  std::thread search([&] { SearchFsPathsAsync(std::move(a)); });
  // Gives the walk time to report something too early. On a slow machine where the thread has
  // hardly started, the check below still passes, so the wait cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_TRUE(rec.events.empty());
  }
  sem.release();
  search.join();
  // All eleven objects of the fixture, each as one hit or one miss. Reading done below is fine
  // because the thread has been joined.
  EXPECT_EQ(rec.events.size(), 11u);
  EXPECT_EQ(rec.done, 1);
}

TEST(FsSearch, LargeDirectoryIsJudgedWhole) {
  // Several thousand entries are judged in slices on several threads, sorted first (4,500) or
  // while the listing is read (10,000, more than is ever read whole); subdirectories found in
  // any slice are walked.
  TempDir dir;
  for (int count : {4500, 10000}) {
    SCOPED_TRACE(count);
    const std::string root = dir / fmt::format("flat{}", count);
    test::makeDirs(root);
    std::vector<std::pair<std::string, std::string>> want = {{".", ""}};
    for (int i = 0; i < count; ++i) {
      const std::string name = fmt::format("/f{:05}", i);
      // One entry in each thousand is a directory: four of 4,500 (999 to 3999) and ten of 10,000.
      // They are spread out so that they fall into different slices, and each holds one file that
      // turns up only if the directory is walked.
      if (i % 1000 == 999) {
        test::makeDirs(root + name);
        test::writeFile(root + name + "/inner", "");
        want.emplace_back(name, "");
        want.emplace_back(name + "/inner", "");
      } else {
        test::writeFile(root + name, "");
        want.emplace_back(name, "");
      }
    }
    std::sort(want.begin(), want.end());
    FsSearchCriteria c;
    c.Root = root;
    // Makes directories hits too, so everything in the tree belongs in the hits and misses must be
    // empty: 4,505 objects for the first count and 10,011 for the second, root and inner files
    // included.
    c.TargetType = modeDir;
    workers::Semaphore one(1);
    workers::Pool four(4);
    // The cast gives both elements of the braced list the same type, without which the loop could
    // not deduce one.
    for (workers::Semaphore* sem : {&one, static_cast<workers::Semaphore*>(nullptr)}) {
      auto out = SearchFsPaths(c, sem, &four);
      EXPECT_TRUE(out.errors.empty());
      EXPECT_TRUE(out.misses.empty());
      EXPECT_EQ(listing(out.hits, root), want);
    }
  }
}

TEST(FsSearch, ChainLongerThanPathMaxIsWalkedLikeAnyOther) {
  // A customer's chain of 17 names of 255 bytes must neither stop the walk nor hide the other
  // customers' files.
  TempDir dir;
  const std::string root = dir / "root";
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 8; ++i) {
    const std::string customer = fmt::format("/c{}", i);
    test::makeDirs(root + customer);
    test::writeFile(root + customer + "/x.bak", "x");
    want.emplace_back(customer + "/x.bak", "");
  }
  // 17 names of 255 bytes with their slashes come to 4,352 bytes, more than the 4,096 of PATH_MAX
  // on Linux, so a single system call cannot take the whole path.
  const std::string rel = test::makeDeepChain(root + "/c3", 17, 'n', "deep.bak", "x");
  want.emplace_back("/c3/" + rel + "/deep.bak", "");
  std::sort(want.begin(), want.end());
  FsSearchCriteria c;
  c.Root = root;
  c.BasePtrn = kBackupPattern;
  c.NoMismatch = true;
  workers::Pool single(1);
  auto out = SearchFsPaths(c, nullptr, &single);
  // Cut to 100 characters because an error text can contain the whole path of the chain.
  for (const auto& e : out.errors) ADD_FAILURE() << e.text().substr(0, 100);
  EXPECT_EQ(listing(out.hits, root), want);
}

// Runs one test of this binary again in a fresh process (not a fork: the child starts its threads
// from a clean state) with env added to the environment.
test::RunResult runSelf(const std::string& filter, const std::vector<std::string>& env, bool dropDacCaps) {
  char self[4096];
  // readlink does not add a terminating zero, so the length n is what bounds the string built from
  // the buffer below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    test::RunResult none;
    // Reported as a start error and not as a test failure, which the callers turn into a skip.
    none.startError = "/proc is not mounted";
    return none;
  }
  test::NsOptions o;
  o.mountNs = false;
  o.dropDacCaps = dropDacCaps;
  // The filter names one test, and the variables in env tell that test to act as the child.
  o.exec = {std::string(self, static_cast<std::size_t>(n)), "--gtest_filter=" + filter};
  o.run.env = env;
  o.run.inheritEnv = true;
  return test::runInNamespace(o);
}

// Leaves exactly `free` descriptor numbers available to the process.
void limitDescriptors(int free) {
  std::vector<bool> used(1024, false);
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  // The descriptor that lists the directory shows up in its own listing. It is closed before the
  // limit is set, so its number counts as free.
  const int own = ::dirfd(d);
  while (auto* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd != own && fd < 1024) used[static_cast<std::size_t>(fd)] = true;
  }
  ::closedir(d);
  int limit = 0;
  // Walks up the descriptor numbers and stops at the unused one after the first `free` of them.
  // With 0, 1 and 2 in use and free = 1, number 3 is counted, the loop stops at 4, and a limit of
  // 4 leaves just number 3 to open. The limit bounds the numbers and not how many are open, so
  // gaps below it have to be counted too.
  for (int avail = 0; limit < 1024; ++limit) {
    if (!used[static_cast<std::size_t>(limit)] && avail++ == free) break;
  }
  // Soft and hard limit are both lowered and stay so for the rest of the process, which is why the
  // callers run in a child.
  struct rlimit rl {
    static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)
  };
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
}

void searchWithoutDescriptors(const std::string& root) {
  workers::Pool single(1);
  FsSearchCriteria c;
  c.Root = root;
  c.NoMatch = true;
  limitDescriptors(1);  // the root's; its subdirectory cannot be opened
  // Called after the limit is lowered, so that the descriptor budget is worked out from the new
  // one.
  safefs::FdBudget::recomputeProcess();
  auto out = SearchFsPaths(c, nullptr, &single);
  std::vector<std::string> errors;
  for (const auto& e : out.errors) errors.push_back(e.text());
  EXPECT_THAT(errors, ElementsAre("open " + root + "/sub: too many open files"));
  // Running out of descriptors says nothing about whether the directory exists. Treating it like a
  // vanished directory would add a MissNoMetadata result for something that is still there.
  EXPECT_EQ(std::count_if(out.misses.begin(), out.misses.end(),
                          [](const FsSearchResult& m) { return m.MissReason == MissNoMetadata; }),
            0)
      << "existing files reported as vanished";
}

TEST(FsSearch, OutOfDescriptorsIsAnErrorNotAVanishedDirectory) {
  // The test runs twice. The first run builds the tree and starts this binary again with the
  // variable set; the second finds the variable and does the actual search under the lowered
  // limit.
  if (const char* root = std::getenv("CW_TEST_NOFILE_ROOT")) {
    searchWithoutDescriptors(root);
    return;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own (its memory checks open pipes)";
#endif
  TempDir dir;
  const std::string root = dir / "root";
  test::makeDirs(root + "/sub");
  for (int i = 0; i < 2100; ++i) test::writeFile(root + fmt::format("/f{:04}", i), "");
  test::writeFile(root + "/sub/x", "");
  auto r = runSelf("FsSearch.OutOfDescriptorsIsAnErrorNotAVanishedDirectory", {"CW_TEST_NOFILE_ROOT=" + root},
                   false);
  if (!r.startError.empty()) GTEST_SKIP() << r.startError;
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
  // The exit status alone is not enough, since a run whose filter matches no test also ends with
  // 0.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// With a few descriptors to spare, many threads walk a deep and wide tree to the end: the
// descriptor budget lowers the parallelism instead of letting the walk run into EMFILE.
void searchWithFewDescriptors(const std::string& root, std::size_t want) {
  // 32 threads against ten descriptors: if each thread opened directories freely, the limit would
  // soon be exceeded.
  workers::Pool many(32);
  FsSearchCriteria c;
  c.Root = root;
  c.BasePtrn = kBackupPattern;
  c.NoMismatch = true;
  limitDescriptors(10);
  safefs::FdBudget::recomputeProcess();
  auto out = SearchFsPaths(c, nullptr, &many);
  for (const auto& e : out.errors) ADD_FAILURE() << e.text().substr(0, 200);
  EXPECT_EQ(out.hits.size(), want);
}

TEST(FsSearch, FewDescriptorsLowerTheParallelismNotTheResult) {
  if (const char* root = std::getenv("CW_TEST_FEWFDS_ROOT")) {
    // The child did not build the tree, so the expected count reaches it through the environment.
    searchWithFewDescriptors(root, static_cast<std::size_t>(std::atoi(std::getenv("CW_TEST_FEWFDS_WANT"))));
    return;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own (its memory checks open pipes)";
#endif
  TempDir dir;
  const std::string root = dir / "root";
  std::size_t want = 0;
  // Each of the 24 chains has a side directory at depths 0, 8, 16, 24 and 32 and one file at the
  // bottom, which makes 6 files per chain and 144 in all. With the 9,000 files of the wide
  // directory the search must find 9,144.
  for (int i = 0; i < 24; ++i) {
    std::string d = root + fmt::format("/c{}", i);
    for (int depth = 0; depth < 40; ++depth) {
      d += fmt::format("/d{}", depth);
      if (depth % 8 == 0) {
        test::makeDirs(d + "/side");
        test::writeFile(d + "/side/x.bak", "x");
        ++want;
      }
    }
    // Creates the levels below the last side directory, which the loop has only added to the path.
    test::makeDirs(d);
    test::writeFile(d + "/deep.bak", "x");
    ++want;
  }
  test::makeDirs(root + "/wide");
  for (int i = 0; i < 9000; ++i) test::writeFile(root + fmt::format("/wide/f{:04}.bak", i), "");
  want += 9000;
  auto r = runSelf("FsSearch.FewDescriptorsLowerTheParallelismNotTheResult",
                   {"CW_TEST_FEWFDS_ROOT=" + root, fmt::format("CW_TEST_FEWFDS_WANT={}", want)}, false);
  if (!r.startError.empty()) GTEST_SKIP() << r.startError;
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Runs in a process without the capabilities that let root read any directory.
void searchUnreadable(const std::string& root) {
  // One unit and one thread keep evaluation sequential, so the order of events can be checked.
  workers::Semaphore one(1);
  workers::Pool single(1);
  FsSearchCriteria c;
  c.Root = root;
  Recorder rec;
  auto a = rec.make(c);
  a.Semaphore = &one;
  a.Pool = &single;
  SearchFsPathsAsync(std::move(a));
  ASSERT_FALSE(rec.events.empty());
  // The error comes last, after everything judged before it; nothing below b is judged.
  EXPECT_EQ(rec.events.back(), "error open " + root + "/b: permission denied");
  // Looks at all events but the last, which is the error. Writing i + 1 < size() avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < rec.events.size(); ++i) {
    // A second error would mean that the walk went on opening directories after the first one had
    // stopped it.
    EXPECT_FALSE(rec.events[i].starts_with("error")) << rec.events[i];
    EXPECT_EQ(rec.events[i].find(root + "/b/"), std::string::npos) << rec.events[i];
  }
  // The root's entries were judged while it was listed, before any subdirectory was opened.
  for (const char* e : {"/a", "/b", "/c"}) {
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "miss " + root + e), rec.events.end()) << e;
  }
  EXPECT_EQ(rec.done, 1);
}

TEST(FsSearch, UnreadableDirectoryStopsTheWalkAfterWorkInFlight) {
  if (const char* root = std::getenv("CW_TEST_UNREADABLE_ROOT")) {
    searchUnreadable(root);
    return;
  }
  TempDir dir;
  const std::string root = dir / "root";
  test::makeDirs(root + "/a");
  test::makeDirs(root + "/b/inner");
  test::makeDirs(root + "/c");
  test::writeFile(root + "/a/x.bak", "x");
  test::writeFile(root + "/b/y.bak", "y");
  // Mode 0 denies listing to the owner as well, but root bypasses it through its capabilities, so
  // the child is started without them. The mode is restored at the end, because an ordinary user
  // could not empty b without it.
  ASSERT_EQ(::chmod((root + "/b").c_str(), 0), 0);
  // This test binary runs again without the capabilities.
  auto r = runSelf("FsSearch.UnreadableDirectoryStopsTheWalkAfterWorkInFlight",
                   {"CW_TEST_UNREADABLE_ROOT=" + root}, true);
  if (!r.startError.empty()) GTEST_SKIP() << r.startError;
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  ::chmod((root + "/b").c_str(), 0755);
}

}  // namespace
}  // namespace crate_warden::paths
