// SPDX-License-Identifier: MIT
// What every destination shares: its own debug flag and its stored prefix.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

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
  /// The prefix as stored.
  Result<std::string> GetPrefix() const override { return storedPrefix(); }

 protected:
  explicit Destination(bool enableDebug) : debug_(enableDebug) {}
  std::string storedPrefix() const {
    std::lock_guard<std::mutex> g(prefixMu_);
    return prefix_;
  }
  void storePrefix(std::string p) {
    std::lock_guard<std::mutex> g(prefixMu_);
    prefix_ = std::move(p);
  }

 private:
  std::atomic<bool> debug_;
  mutable std::mutex prefixMu_;
  std::string prefix_;
};

}  // namespace crate_warden::logging
