// SPDX-License-Identifier: MIT
// SystemDLogger: entries in the system journal through its native protocol.
#pragma once

#include <string>
#include <string_view>

#include "lib/logging/destination.hpp"

namespace crate_warden::logging {

/// The journal's native socket.
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";
/// The value of the DOCUMENTATION field of every entry.
inline constexpr std::string_view kJournalDocumentation = "man:crate_warden(8)";

/// True when a local datagram socket can be opened and connected to socketPath.
bool journalAvailable(const std::string& socketPath = std::string(kJournalSocket));

/// Each message becomes one entry with PRIORITY (0 emergency .. 7 debug), MESSAGE,
/// DOCUMENTATION, SYSLOG_FACILITY=1 and SYSLOG_IDENTIFIER=prefix. The entry always goes to
/// kJournalSocket (sd_journal_sendv); an entry the journal refuses (or a socket nobody serves)
/// ends the process with the fatal stop "could not send to Journald". A socket that vanished
/// altogether counts as no journal: the entry is dropped.
class SystemDLogger : public Destination {
 public:
  explicit SystemDLogger(bool enableDebug) : Destination(enableDebug) {}

  /// Stores the prefix unchanged.
  Result<void> SetPrefix(std::string prefix) override {
    storePrefix(std::move(prefix));
    return {};
  }
  Result<void> Setup() override { return {}; }
  Result<void> Shutdown() override { return {}; }
  Result<void> logText(Level level, std::string_view text, const std::source_location& where) override;
  std::string_view typeName() const override { return "*logging.SystemDLogger"; }
};

}  // namespace crate_warden::logging
