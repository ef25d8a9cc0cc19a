// SPDX-License-Identifier: MIT
// One pinned action applied to many found objects: cull's removals, permissions' fixes.
//
// The hits come sorted by path and are handed out as ranges, one pool task each, taken in
// order: a directory's entries then share one resolved parent (safefs::ParentCache), and a
// range may be cut where the hits' directory changes, so that a directory is resolved by one
// task. Each task takes the work units of the descriptor budget that its action holds open at
// once (fd_budget.hpp names them), so a low descriptor limit runs fewer tasks at a time instead
// of failing; at most the semaphore's units of hits are acted on at once.
//
// The deadline: every task is an action in flight (run::InFlight), counted before it looks at
// the deadline, so the deadline's end waits for the hit under way (which puts back the flags
// it lifted); no hit is started once the deadline has passed.
//
// A hit that changed under its pin (a customer's re-upload, storage that renumbers its inodes)
// is tried once more after all the others: these are few, so one task takes them, in path
// order, on the caller's thread. Errors (each logged by the action when it met it) come back
// with their hit's index, in index order, the second tries' among the others; a task keeps its
// own, so a million hits cost no lock and no slot each.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "lib/safefs/fd_budget.hpp"
#include "lib/workers/workers.hpp"
#include "run/deadline.hpp"

namespace crate_warden::ops {

/// The hits [begin, end) that one task takes, in order.
struct HitRange {
  std::size_t begin = 0, end = 0;
};

/// The error of hit number first.
using HitError = std::pair<std::size_t, Error>;

/// What an action did with one hit: the error it logged, or none; again when the hit changed
/// under its pin and is to be tried once more after all the others.
struct HitStep {
  std::optional<Error> error;
  bool again = false;
};

/// An action for actInBatches. Batch is what one task keeps while it goes through its hits (a
/// parent cache, a held directory), made from the action at the task's start; act handles a hit
/// on its first try and retry on its second; finish ends a batch after its last hit `last` (also
/// when the deadline cut it short). All but finish may run on many threads at once.
template <class A>
concept BatchedAction = requires(const A& a, typename A::Batch& b, std::size_t i) {
  typename A::Batch;
  requires std::constructible_from<typename A::Batch, const A&>;
  { a.act(b, i) } -> std::same_as<HitStep>;
  { a.retry(b, i) } -> std::same_as<std::optional<Error>>;
  { a.finish(b, i) } -> std::same_as<void>;
};

/// Appends to out the ranges of hits [begin, end) for a pool of `threads` threads: about a
/// quarter of the hits per thread each, between 1 and `most`, and a range grows by up to three
/// times its size while sameRun(i) says that hit i belongs with hit i - 1 (a directory's run of
/// hits). A range never reaches past end.
template <class SameRun>
void cutRanges(std::vector<HitRange>& out, std::size_t begin, std::size_t end, unsigned threads,
               std::size_t most, SameRun&& sameRun) {
  const std::size_t n = end - begin;
  const std::size_t size = std::clamp<std::size_t>(n / (4 * std::size_t{std::max(1u, threads)}), 1, most);
  for (std::size_t b = begin; b < end;) {
    std::size_t e = std::min(end, b + size);
    const std::size_t limit = std::min(end, b + 4 * size);
    while (e < limit && sameRun(e)) ++e;
    out.push_back({b, e});
    b = e;
  }
}

/// Appends to out the ranges of hits [begin, end) of `size` hits each (the last one shorter).
void cutFixedRanges(std::vector<HitRange>& out, std::size_t begin, std::size_t end, std::size_t size);

/// Applies action to the hits of ranges (ascending and disjoint) on the shared pool, each range
/// one task holding fdUnits work units of the descriptor budget, each hit one unit of sem; then
/// the hits whose act asked for it, once more, in index order, on this thread. Returns the errors
/// in index order (a hit's second try after its first).
template <BatchedAction A>
std::vector<HitError> actInBatches(const A& action, std::span<const HitRange> ranges, int64_t fdUnits,
                                   workers::Semaphore& sem) {
  struct Done {
    std::vector<HitError> errors;
    std::vector<std::size_t> again;
  };
  std::vector<Done> done(ranges.size());
  workers::TaskGroup group;
  group.forEach(ranges.size(), 1, [&](std::size_t r) {
    safefs::FdUnits units(fdUnits);
    run::InFlight inFlight;
    typename A::Batch batch(action);
    Done& out = done[r];
    for (std::size_t i = ranges[r].begin; i < ranges[r].end; ++i) {
      if (inFlight.refused()) break;  // no hit starts after the deadline
      workers::SemaphoreGuard unit(sem);
      HitStep step = action.act(batch, i);
      if (step.error) out.errors.emplace_back(i, std::move(*step.error));
      if (step.again) out.again.push_back(i);
    }
    action.finish(batch, ranges[r].end - 1);
  });
  group.wait();

  std::vector<std::size_t> again;
  std::size_t errorCount = 0;
  for (auto& d : done) {
    again.insert(again.end(), d.again.begin(), d.again.end());
    errorCount += d.errors.size();
  }
  std::vector<HitError> retried;
  if (!again.empty()) {
    safefs::FdUnits units(fdUnits);
    run::InFlight inFlight;
    typename A::Batch batch(action);
    for (std::size_t i : again) {
      if (inFlight.refused()) break;
      workers::SemaphoreGuard unit(sem);
      if (auto e = action.retry(batch, i)) retried.emplace_back(i, std::move(*e));
    }
    action.finish(batch, again.back());
  }

  // The ranges are ascending, so their errors are in index order already; the second tries'
  // go in after the first tries of the same hits.
  std::vector<HitError> out;
  out.reserve(errorCount + retried.size());
  for (auto& d : done)
    for (auto& e : d.errors) out.push_back(std::move(e));
  if (!retried.empty()) {
    const auto firstTries = static_cast<std::ptrdiff_t>(out.size());
    for (auto& e : retried) out.push_back(std::move(e));
    std::inplace_merge(out.begin(), out.begin() + firstTries, out.end(),
                       [](const HitError& a, const HitError& b) { return a.first < b.first; });
  }
  return out;
}

}  // namespace crate_warden::ops
