// SPDX-License-Identifier: MIT
#include "lib/logging/journal_logger.hpp"

#include <array>
#include <cstring>

#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
// Without this, sd-journal.h adds CODE_FILE, CODE_LINE and CODE_FUNC of this file to every entry.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include "lib/logging/diagnostic.hpp"

namespace crate_warden::logging {

bool journalAvailable(const std::string& socketPath) {
  sockaddr_un addr{};
  if (socketPath.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

Result<void> SystemDLogger::logText(Level level, std::string_view text, const std::source_location&) {
  std::string priority = fmt::format("PRIORITY={}", static_cast<int>(level));
  std::string message = fmt::format("MESSAGE={}", text);
  std::string documentation = fmt::format("DOCUMENTATION={}", kJournalDocumentation);
  std::string identifier = fmt::format("SYSLOG_IDENTIFIER={}", storedPrefix());
  static constexpr std::string_view kFacility = "SYSLOG_FACILITY=1";
  std::array<iovec, 5> iov{{
      {priority.data(), priority.size()},
      {message.data(), message.size()},
      {documentation.data(), documentation.size()},
      {const_cast<char*>(kFacility.data()), kFacility.size()},
      {identifier.data(), identifier.size()},
  }};
  // sd_journal_sendv writes a value holding a line feed in the length-prefixed form and hands
  // an oversized entry over as a sealed memfd or a file under /dev/shm. It treats a missing
  // socket as "no journal" and drops the entry without an error; a socket nobody serves or an
  // entry the journal refuses is an error.
  if (sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) < 0) {
    fatalStop("could not send to Journald");
  }
  return {};
}

}  // namespace crate_warden::logging
