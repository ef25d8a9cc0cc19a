// SPDX-License-Identifier: MIT
#include "lib/multierr/multierr.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace crate_warden::multierr {
namespace {

TEST(MultiError, NewWithNullIsEmpty) {
  // The list holds one element, an empty optional, so this exercises the skipping of absent
  // errors, not the default argument.
  auto m = NewMultiError({std::nullopt});
  EXPECT_TRUE(m->IsEmpty());
  EXPECT_EQ(m->Count(), 0u);
  EXPECT_EQ(m->Error(), "");
  m->AddError(std::optional<crate_warden::Error>{});
  EXPECT_TRUE(m->IsEmpty());
}

TEST(MultiError, RendersJoinedWithoutTrailingSeparator) {
  auto m = NewMultiError();
  m->AddError(crate_warden::Error("A"));
  EXPECT_EQ(m->Error(), "A");
  m->AddError(crate_warden::Error("B"));
  EXPECT_EQ(m->Error(), "A\nB");
  EXPECT_EQ(m->Count(), 2u);
  auto seeded = NewMultiError({crate_warden::Error("x"), std::nullopt, crate_warden::Error("y")});
  EXPECT_EQ(seeded->Error(), "x\ny");
}

TEST(MultiError, NestedCollectionsRenderFlat) {
  auto inner = NewMultiError({crate_warden::Error("B"), crate_warden::Error("C")});
  auto outer = NewMultiError({crate_warden::Error("A")});
  outer->AddError(inner->toError());
  outer->AddError(crate_warden::Error("D"));
  // Three errors are stored here, the second with the text "B\nC"; the lines come out flat because
  // both collections use the same separator.
  EXPECT_EQ(outer->Error(), "A\nB\nC\nD");
  // The single error keeps each text apart, also one that holds a line feed itself.
  outer->AddError(crate_warden::Error("E\nstill E"));
  crate_warden::Error all = outer->toError();
  EXPECT_EQ(all.text(), "A\nB\nC\nD\nE\nstill E");
  // Four stored errors give five parts. Splitting the text at line feeds would give six, cutting
  // the last error in two.
  EXPECT_EQ(all.parts(), (std::vector<std::string>{"A", "B", "C", "D", "E\nstill E"}));
}

TEST(MultiError, ConcurrentAddsLoseNothing) {
  auto m = NewMultiError();
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; m is shared by reference and
    // outlives them through the joins below.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kPerThread; ++i) {
        m->AddError(crate_warden::Error(std::to_string(t)));
        // Empty adds mixed in must not count: the total is 8 * 2000 = 16000, not 32000.
        m->AddError(std::optional<crate_warden::Error>{});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m->Count(), static_cast<std::size_t>(kThreads * kPerThread));
  auto all = m->Errors();
  std::vector<int> perThread(kThreads);
  // Each text is its thread's number, 0 to 7, and so indexes the tally.
  for (const auto& e : all) perThread[std::stoi(e.text())]++;
  for (int n : perThread) EXPECT_EQ(n, kPerThread);
}

}  // namespace
}  // namespace crate_warden::multierr
