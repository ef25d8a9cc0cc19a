// SPDX-License-Identifier: MIT
// The logger that unit tests hand to the code under test: it keeps every message, debug ones
// included, in the order they arrived, with its level.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "lib/logging/destination.hpp"

namespace crate_warden::test {

class RecordingLogger : public logging::Destination {
 public:
  RecordingLogger() : Destination(true) {}
  Result<void> SetPrefix(std::string) override { return {}; }
  Result<void> Setup() override { return {}; }
  Result<void> Shutdown() override { return {}; }
  std::string_view typeName() const override { return "*test.RecordingLogger"; }
  Result<void> logText(logging::Level l, std::string_view text, const std::source_location&) override;

  /// Every message so far as "LEVEL text", each followed by a line feed.
  std::string lines() const;
  /// Forgets the messages so far.
  void clear();

 private:
  mutable std::mutex mu_;
  std::string lines_;
};

}  // namespace crate_warden::test
