// SPDX-License-Identifier: MIT
#include "tests/support/recording_logger.hpp"

namespace crate_warden::test {

// Appends every message to one string under a mutex, so threads may log at once while a test reads
// a copy of the text or clears it.
Result<void> RecordingLogger::logText(logging::Level l, std::string_view text, const std::source_location&) {
  std::lock_guard lock(mu_);
  lines_.append(logging::levelWord(l)).append(" ").append(text).append("\n");
  return {};
}

std::string RecordingLogger::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void RecordingLogger::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace crate_warden::test
