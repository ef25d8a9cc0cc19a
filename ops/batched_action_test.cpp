// SPDX-License-Identifier: MIT
#include "ops/batched_action.hpp"

#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace crate_warden::ops {
namespace {

std::vector<std::pair<std::size_t, std::size_t>> pairsOf(const std::vector<HitRange>& ranges) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& r : ranges) out.emplace_back(r.begin, r.end);
  return out;
}

TEST(BatchedAction, RangesCoverTheHitsAndKeepARunTogetherUpToFourTimesTheirSize) {
  // Directories of the hits: a run of one directory stretches its range, up to four times the
  // size; fixed ranges ignore it.
  const std::vector<int> dirOf{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 3, 3};
  auto same = [&](std::size_t i) { return dirOf[i] == dirOf[i - 1]; };
  struct Case {
    std::size_t begin, end, most;
    std::vector<std::pair<std::size_t, std::size_t>> want;
  };
  // One thread: a quarter of the hits per range, at most `most`.
  for (const Case& c : std::vector<Case>{
           {0, 16, 2, {{0, 8}, {8, 10}, {10, 12}, {12, 16}}},
           {0, 16, 100, {{0, 10}, {10, 16}}},
           {10, 13, 100, {{10, 12}, {12, 13}}},
           {5, 5, 100, {}},
       }) {
    SCOPED_TRACE(testing::Message() << c.begin << ".." << c.end << " most " << c.most);
    std::vector<HitRange> out;
    cutRanges(out, c.begin, c.end, 1, c.most, same);
    EXPECT_EQ(pairsOf(out), c.want);
  }
  std::vector<HitRange> fixed;
  cutFixedRanges(fixed, 3, 10, 3);
  EXPECT_EQ(pairsOf(fixed), (std::vector<std::pair<std::size_t, std::size_t>>{{3, 6}, {6, 9}, {9, 10}}));
}

// An action on 40 hits: every third fails, every fifth changed under its first try and is tried
// again (and hit 25's second try fails too). Each batch is finished once with its last hit.
struct Recorder {
  struct Batch {
    explicit Batch(const Recorder& r) : rec(r) {}
    const Recorder& rec;
    std::vector<std::size_t> seen;
  };
  HitStep act(Batch& b, std::size_t i) const {
    b.seen.push_back(i);
    HitStep s;
    if (i % 3 == 0) s.error = Error("first " + std::to_string(i));
    s.again = i % 5 == 0;
    return s;
  }
  std::optional<Error> retry(Batch& b, std::size_t i) const {
    b.seen.push_back(i);
    std::lock_guard lock(mu);
    retried.push_back(i);
    if (i == 25) return Error("second 25");
    return std::nullopt;
  }
  void finish(Batch& b, std::size_t last) const {
    std::lock_guard lock(mu);
    finished.emplace_back(last, b.seen);
  }
  mutable std::mutex mu;
  mutable std::vector<std::size_t> retried;
  mutable std::vector<std::pair<std::size_t, std::vector<std::size_t>>> finished;
};

TEST(BatchedAction, ErrorsComeBackInHitOrderWithTheSecondTriesAmongThem) {
  Recorder rec;
  std::vector<HitRange> ranges;
  cutFixedRanges(ranges, 0, 40, 7);
  workers::Semaphore sem(2);
  const std::vector<HitError> errors = actInBatches(rec, ranges, 1, sem);

  std::vector<std::string> texts;
  for (const auto& [i, e] : errors) texts.push_back(std::to_string(i) + ":" + e.text());
  std::vector<std::string> want;
  for (std::size_t i = 0; i < 40; ++i) {
    if (i % 3 == 0) want.push_back(std::to_string(i) + ":first " + std::to_string(i));
    if (i == 25) want.emplace_back("25:second 25");
  }
  EXPECT_EQ(texts, want);
  EXPECT_EQ(rec.retried, (std::vector<std::size_t>{0, 5, 10, 15, 20, 25, 30, 35}));

  // Every range was one batch that saw its hits in order and was finished with its last one;
  // the second tries were one more batch, finished with the last hit tried again.
  ASSERT_EQ(rec.finished.size(), ranges.size() + 1);
  std::set<std::size_t> lasts;
  for (const auto& [last, seen] : rec.finished) {
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), last);
    lasts.insert(last);
  }
  EXPECT_EQ(lasts, (std::set<std::size_t>{6, 13, 20, 27, 34, 35, 39}));
}

}  // namespace
}  // namespace crate_warden::ops
