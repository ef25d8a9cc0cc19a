// SPDX-License-Identifier: MIT
#include "ops/progress.hpp"

#include <fmt/format.h>

#include "lib/paths/dir_walk.hpp"

namespace crate_warden::ops {

// Builds the status text from a baseline of the shared walk counter and a start time, both taken
// before the line that calls back into text() is constructed.
OpProgress::OpProgress(std::string_view doneWord)
    : doneWord_(doneWord),
      walkedBefore_(paths::walk::walkedEntries().load()),
      start_(std::chrono::steady_clock::now()),
      line_([this] { return text(); }) {}

std::string OpProgress::text() const {
  // Truncates to whole seconds, so 1.9 s shows as 1s; the steady clock ignores wall-clock changes.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  // With 500 at construction and 730 now, this gives 230.
  const uint64_t walked = paths::walk::walkedEntries().load() - walkedBefore_;
  if (doneWord_.empty()) return fmt::format("walked {} objects, {}s", walked, secs);
  return fmt::format("walked {} objects, {} hits, {} {}, {}s", walked, hits.load(), done.load(), doneWord_,
                     secs);
}

}  // namespace crate_warden::ops
