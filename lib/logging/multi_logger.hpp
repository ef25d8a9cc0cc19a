// SPDX-License-Identifier: MIT
// MultiLogger: forwards every call to a set of named destinations concurrently and gathers
// their failures.
//
// Typical start-up:
//   logging::MultiLogger log(debug, "Cratewarden");
//   if (auto r = log.AddDefaultLogger("default", debug ? logging::logFlagsDebug : logging::logFlags,
//                                     {"/var/log/cratewarden/cratewarden.log", "~/logs/cratewarden.log"});
//       !r) logging::fatalStop(r.error().text());
//   if (auto r = log.Setup(); !r) logging::fatalStop(r.error().text());
//   logging::ArmedCleanup shutdown([&] { (void)log.Shutdown(); });
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/logging/get_logger.hpp"
#include "lib/logging/logger.hpp"

namespace crate_warden::logging {

class MultiLogger : public Logger {
 public:
  /// An empty multi-logger. env tells GetLogger where to look (tests use fixtures).
  explicit MultiLogger(bool enableDebug = false, std::string prefix = "", LoggerEnvironment env = {});

  /// Given to every destination the multi-logger creates.
  bool EnableDebug;
  std::string Prefix;
  /// The registered destinations. Change it only before logging starts: fan-out reads it
  /// without a lock.
  std::map<std::string, std::unique_ptr<Logger>> Loggers;

  /// Registers the destination GetLogger chooses (with EnableDebug and Prefix) under id; an
  /// empty id becomes a random UUID. ErrExistingLogger when id is taken; GetLogger's error
  /// otherwise, and then nothing is registered.
  Result<void> AddDefaultLogger(std::string id, int lineFlags, std::vector<std::string> logPaths);

  // Each of these calls the same operation on every destination concurrently and waits. A
  // destination's failure adds "error on <Op> for logger <id>; follows (may be out of order):"
  // and then its error to the result, one entry per line.
  /// Stores the flag, then forwards it.
  Result<void> DoDebug(bool on) override;
  bool GetDebug() const override { return EnableDebug; }
  Result<std::string> GetPrefix() const override { return Prefix; }
  /// Stores the prefix, then forwards it.
  Result<void> SetPrefix(std::string prefix) override;
  Result<void> Setup() override;
  Result<void> Shutdown() override;
  Result<void> logText(Level level, std::string_view text, const std::source_location& where) override;
  /// True when any destination wants the level.
  bool wants(Level level) const override;
  std::string_view typeName() const override { return "*logging.MultiLogger"; }

 private:
  template <typename F>
  Result<void> fanOut(std::string_view op, const F& call);

  LoggerEnvironment env_;
};

/// A random (version 4) UUID in its canonical form: 36 characters, lower-case hexadecimal in
/// groups of 8-4-4-4-12.
Result<std::string> newUUID();

}  // namespace crate_warden::logging
