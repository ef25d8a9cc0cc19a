// SPDX-License-Identifier: MIT
#include "ops/cull/report.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace crate_warden::ops::cull {
namespace {

class CullReport : public testing::Test {
 protected:
  // Runs once before the first test of the suite. The expected texts say "+0000 UTC", and tzset
  // makes the C library take up the new TZ value.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  static paths::FsSearchCriteria criteria(std::string pattern = R"(^.*\.(7z|bak)$)") {
    return paths::backupFilesOlderThan("/data/brindlecove/chroot/", std::make_shared<const RE2>(pattern),
                                       std::chrono::hours(720), text::Time{1797246732, 285551536, 793589});
  }

  // The birth time is filled in either way and birth sets only its flag, so a renderer that
  // ignored the flag would print a time where null is expected.
  static paths::FsSearchResult hit(std::string path, text::FileMode mode, bool birth) {
    paths::FsSearchResult r;
    r.Path = std::move(path);
    r.Mode = mode;
    r.HasInfo = r.HasTimes = true;
    r.Times.atime = {1577836800, 0};
    // Half a second prints as ".5" without trailing zeros, while the access time with 0
    // nanoseconds prints no fraction at all.
    r.Times.mtime = {1577836800, 500000000};
    r.Times.ctime = {1797246728, 504648353};
    r.Times.btime = {1797246728, 436648353};
    r.Times.hasChangeTime = true;
    r.Times.hasBirthTime = birth;
    return r;
  }

  // A failed rendering is recorded but does not end the test; the caller then gets an empty
  // string, as nothing was appended.
  static std::string render(const paths::FsSearchCriteria& c,
                            const std::vector<paths::FsSearchResult>& hits) {
    fmt::memory_buffer buf;
    auto ok = renderCullReport(buf, c, hits);
    EXPECT_TRUE(ok) << ok.error().text();
    return fmt::to_string(buf);
  }
};

// The head shared by the exact comparisons, ending before the summary because the count differs.
// Four backslashes here are two in the JSON and one in the pattern.
constexpr std::string_view kMatcher =
    "{\n"
    "\t\"matcher\": {\n"
    "\t\t\"age\": \"720h0m0s\",\n"
    "\t\t\"base_ptrn\": \"^.*\\\\.(7z|bak)$\",\n"
    "\t\t\"follow_symlinks\": false,\n"
    "\t\t\"now\": \"2026-12-14 11:12:12.285551536 +0000 UTC m=+0.000793589\",\n"
    "\t\t\"path_ptrn\": null,\n"
    "\t\t\"root\": \"/data/brindlecove/chroot/\"\n"
    "\t},\n";

TEST_F(CullReport, NothingMatchedGivesANullPrunedMember) {
  const std::string doc = render(criteria(), {});
  EXPECT_EQ(doc, std::string(kMatcher) +
                     "\t\"summary\": {\n"
                     "\t\t\"total_pruned\": 0\n"
                     "\t},\n"
                     "\t\"pruned\": null\n"
                     "}\n");
  auto j = nlohmann::json::parse(doc);
  EXPECT_TRUE(j["pruned"].is_null());
  EXPECT_EQ(j["summary"]["total_pruned"], 0);
}

TEST_F(CullReport, BlocksInOrderWithCommasBetweenAndNullsForMissingTimes) {
  const std::string doc =
      render(criteria(), {hit("/data/brindlecove/chroot/a/x.bak", 0755 | text::kModeSetuid, true),
                          hit("/data/brindlecove/chroot/b/y.7z", 0644, false)});
  // The setuid bit of the mode is 8388608, not the Unix 04000: with 0755, which is 493, it gives
  // 8389101. The first block ends in a comma and the last one does not.
  EXPECT_EQ(doc, std::string(kMatcher) +
                     "\t\"summary\": {\n"
                     "\t\t\"total_pruned\": 2\n"
                     "\t},\n"
                     "\t\"pruned\": {\n"
                     "\t\t\"/data/brindlecove/chroot/a/x.bak\": {\n"
                     "\t\t\t\"mode\": 8389101,\n"
                     "\t\t\t\"mode_str\": \"urwxr-xr-x\",\n"
                     "\t\t\t\"times\": {\n"
                     "\t\t\t\t\"accessed\": \"2020-01-01 00:00:00 +0000 UTC\",\n"
                     "\t\t\t\t\"changed\": \"2026-12-14 11:12:08.504648353 +0000 UTC\",\n"
                     "\t\t\t\t\"created\": \"2026-12-14 11:12:08.436648353 +0000 UTC\",\n"
                     "\t\t\t\t\"modified\": \"2020-01-01 00:00:00.5 +0000 UTC\"\n"
                     "\t\t\t}\n"
                     "\t\t},\n"
                     "\t\t\"/data/brindlecove/chroot/b/y.7z\": {\n"
                     "\t\t\t\"mode\": 420,\n"
                     "\t\t\t\"mode_str\": \"-rw-r--r--\",\n"
                     "\t\t\t\"times\": {\n"
                     "\t\t\t\t\"accessed\": \"2020-01-01 00:00:00 +0000 UTC\",\n"
                     "\t\t\t\t\"changed\": \"2026-12-14 11:12:08.504648353 +0000 UTC\",\n"
                     "\t\t\t\t\"created\": null,\n"
                     "\t\t\t\t\"modified\": \"2020-01-01 00:00:00.5 +0000 UTC\"\n"
                     "\t\t\t}\n"
                     "\t\t}\n"
                     "\t}\n"
                     "}\n");
  auto j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["pruned"].size(), 2u);
}

TEST_F(CullReport, ArbitraryNamesAndPatternsStayValidJson) {
  // Mixes characters that JSON must escape, a control character and the byte 0xff, which is never
  // valid in UTF-8.
  const std::string weird = std::string("/r/q\"b\\s\nl<x>&\x01") + "\xff.bak";
  const std::string doc = render(criteria(R"(<\d>)"), {hit(weird, 0600, true)});
  EXPECT_NE(doc.find("\"base_ptrn\": \"\\u003c\\\\d\\u003e\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\t\t\"/r/q\\\"b\\\\s\\nl\\u003cx\\u003e\\u0026\\u0001\\ufffd.bak\": {\n"),
            std::string::npos)
      << doc;
  auto j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["matcher"]["base_ptrn"], R"(<\d>)");
  // The invalid byte comes back as EF BF BD, the UTF-8 form of U+FFFD; the other characters
  // survive the round trip unchanged.
  EXPECT_TRUE(j["pruned"].contains("/r/q\"b\\s\nl<x>&\x01\xef\xbf\xbd.bak"));
}

// The streamed pieces, rendered a batch ahead of the writing, join to the same document for
// every piece size; a failed write stops the rendering with its error.
TEST_F(CullReport, StreamedPiecesJoinToTheSameDocumentAndAFailedWriteStopsIt) {
  std::vector<paths::FsSearchResult> hits;
  for (int i = 0; i < 97; ++i)
    hits.push_back(hit(fmt::format("/data/brindlecove/chroot/f{:03}.bak", i), 0640, i % 2));
  const std::string whole = render(criteria(), hits);
  for (std::size_t per : {1u, 2u, 3u, 7u, 96u, 97u, 100u}) {
    SCOPED_TRACE(per);
    std::string joined;
    std::size_t calls = 0;
    auto ok = renderCullReport(
        [&](std::string_view piece) -> Result<void> {
          joined.append(piece);
          ++calls;
          return {};
        },
        criteria(), hits, std::nullopt, per);
    ASSERT_TRUE(ok);
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(calls, (hits.size() + per - 1) / per + 2);
  }
  EXPECT_EQ(nlohmann::json::parse(whole)["pruned"].size(), 97u);

  for (std::size_t failAt : {0u, 1u, 5u, 11u}) {
    SCOPED_TRACE(failAt);
    std::size_t calls = 0;
    auto ok = renderCullReport(
        [&](std::string_view) -> Result<void> {
          if (calls++ == failAt) return fail("write r.json: no space left on device");
          return {};
        },
        criteria(), hits, std::nullopt, 3);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().text(), "write r.json: no space left on device");
    EXPECT_EQ(calls, failAt + 1) << "nothing handed over after the failure";
  }
}

TEST_F(CullReport, MissingAgeOrNowFailsWithoutOutput) {
  auto c = criteria();
  c.Age.reset();
  fmt::memory_buffer buf;
  EXPECT_FALSE(renderCullReport(buf, c, {}));
  // Starts from fresh criteria: with the age still missing, the age check would fail first and the
  // reference time would go untested.
  c = criteria();
  c.Now.reset();
  EXPECT_FALSE(renderCullReport(buf, c, {}));
  // Both calls shared this buffer, so its zero size shows that neither wrote even the head.
  EXPECT_EQ(buf.size(), 0u);
}

}  // namespace
}  // namespace crate_warden::ops::cull
