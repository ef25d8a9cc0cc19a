// SPDX-License-Identifier: MIT
// SyslogLogger: messages to the local syslog service over its Unix socket, one connection per
// severity, in the local syslog form "<PRI>Mmm dd hh:mm:ss TAG[PID]: text\n".
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "lib/logging/destination.hpp"

namespace crate_warden::logging {

/// Facility "user" as it enters the syslog priority (facility * 8).
inline constexpr int syslogFacility = 8;

struct SyslogOptions {
  /// Tried in order, each first as a datagram and then as a stream socket.
  std::vector<std::string> socketPaths{"/dev/log", "/var/run/syslog", "/var/run/log"};
  /// Bound on one connect or send, so a stalled syslog daemon cannot hang a run.
  std::chrono::milliseconds sendTimeout{std::chrono::seconds(5)};
};

/// A failed send is retried once on a fresh connection; when that fails too, the process ends
/// with the fatal stop "could not write <text> to syslog USER:<LEVEL> facility/level".
class SyslogLogger : public Destination {
 public:
  explicit SyslogLogger(bool enableDebug, SyslogOptions options = {});
  ~SyslogLogger() override;

  /// Stores the prefix, then reconnects (Shutdown, Setup) so that messages carry the new tag;
  /// returns the first failure.
  Result<void> SetPrefix(std::string prefix) override;
  /// Opens the eight connections, replacing (and closing) earlier ones. Returns every failure,
  /// one per line; connections that did open stay open.
  Result<void> Setup() override;
  /// Closes every open connection; returns the close failures, one per line.
  Result<void> Shutdown() override;
  Result<void> logText(Level level, std::string_view text, const std::source_location& where) override;
  std::string_view typeName() const override { return "*logging.SyslogLogger"; }

  /// The message bytes for priority, tag, pid and text at the given local time; for tests.
  static std::string compose(int priority, const struct tm& local, std::string_view tag, long pid,
                             std::string_view text);

 private:
  struct Conn {
    std::mutex mu;  // serialises connect, send and close of this connection
    int fd = -1;
  };
  /// Connects c (under its lock) to the first socket that accepts.
  Result<void> connectLocked(Conn& c);
  Result<void> sendLocked(Conn& c, std::string_view msg);

  SyslogOptions options_;
  std::array<Conn, 8> conns_;  // indexed by Level
};

}  // namespace crate_warden::logging
