// SPDX-License-Identifier: MIT
// What every destination shares: its own debug flag and the type name the
// "logger initialized" line shows.
#pragma once

#include <atomic>

#include "lib/logging/logger.hpp"

namespace crate_warden::logging {

class Destination : public Logger {
 public:
  Result<void> DoDebug(bool on) override {
    debug_.store(on);
    return {};
  }
  bool GetDebug() const override { return debug_.load(); }
  /// A debug message leaves no trace while debug output is off.
  bool wants(Level l) const override { return l != Level::Debug || debug_.load(); }

 protected:
  explicit Destination(bool enableDebug) : debug_(enableDebug) {}

 private:
  std::atomic<bool> debug_;
};

}  // namespace crate_warden::logging
