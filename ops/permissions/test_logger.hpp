// SPDX-License-Identifier: MIT
// A logger for tests of this folder: keeps every message with its level.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/logging/destination.hpp"

namespace crate_warden::ops::perms {

class MemoryLogger : public logging::Destination {
 public:
  MemoryLogger() : Destination(true) {}
  Result<void> SetPrefix(std::string) override { return {}; }
  Result<void> Setup() override { return {}; }
  Result<void> Shutdown() override { return {}; }
  std::string_view typeName() const override { return "*test.MemoryLogger"; }
  Result<void> logText(logging::Level l, std::string_view text, const std::source_location&) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(std::string(logging::levelWord(l)) + " " + std::string(text));
    return {};
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }
  /// Every message as "LEVEL text", one per line.
  std::string all() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace crate_warden::ops::perms
