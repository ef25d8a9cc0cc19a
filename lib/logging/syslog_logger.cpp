// SPDX-License-Identifier: MIT
#include "lib/logging/syslog_logger.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "lib/logging/diagnostic.hpp"
#include "lib/logging/one_line.hpp"
#include "lib/multierr/multierr.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::logging {
namespace {

// Formats a log message as a single syslog line and sends it over the Unix socket kept for the
// message's level. Setup opens the sockets: connectLocked walks the configured paths, dial makes
// the attempt, and the descriptor lands in the level's slot of conns_. logText escapes the text,
// lets compose build the bytes and hands them to sendLocked; a failure leads to a reconnect and a
// second try, and a second failure to fatalStop. Functions ending in Locked expect the caller to
// hold the slot's mutex.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A connected socket of the given type, or the errno of the failure.
int dial(const std::string& path, int type, std::chrono::milliseconds timeout, int* err) {
  sockaddr_un addr{};
  // The >= leaves room for the terminating NUL, which the zeroed addr supplies because the copy
  // below does not. With a 108-byte sun_path, 107 bytes pass and 108 give ENAMETOOLONG.
  if (path.size() >= sizeof(addr.sun_path)) {
    *err = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  // The timeout also bounds a stream connect to a daemon whose backlog is full.
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A zero timeout gives a zero timeval, which the socket takes
  // as no limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  // errno is saved before close, which may overwrite it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SyslogLogger::SyslogLogger(bool enableDebug, SyslogOptions options)
    : Destination(enableDebug), options_(std::move(options)) {}

SyslogLogger::~SyslogLogger() {
  for (auto& c : conns_) {
    if (c.fd >= 0) ::close(c.fd);
  }
}

std::string SyslogLogger::compose(int priority, const struct tm& t, std::string_view tag, long pid,
                                  std::string_view text) {
  std::string_view nl = (!text.empty() && text.back() == '\n') ? "" : "\n";
  // The day is padded with a space, not a zero: priority 14 on 4 December gives "<14>Dec  4
  // 09:05:07 tag[pid]: text". A tm_mon outside 0 to 11 makes at() throw.
  return fmt::format("<{}>{} {:>2} {:02d}:{:02d}:{:02d} {}[{}]: {}{}", priority,
                     kMonths.at(static_cast<std::size_t>(t.tm_mon)), t.tm_mday, t.tm_hour, t.tm_min,
                     t.tm_sec, tag, pid, text, nl);
}

Result<void> SyslogLogger::SetPrefix(std::string prefix) {
  storePrefix(std::move(prefix));
  auto down = Shutdown();
  // Runs even when the shutdown failed, so a close error does not leave the logger disconnected.
  auto up = Setup();
  if (!down) return down;
  return up;
}

Result<void> SyslogLogger::connectLocked(Conn& c) {
  // Both Setup and the retry in logText can arrive with an open descriptor; closing it first
  // avoids a leak.
  if (c.fd >= 0) {
    ::close(c.fd);
    c.fd = -1;
  }
  // Stands when no path is configured, since the loop then makes no attempt.
  int lastErr = ENOENT;
  std::string lastPath = options_.socketPaths.empty() ? std::string() : options_.socketPaths.back();
  for (const auto& path : options_.socketPaths) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int err = 0;
      int fd = dial(path, type, options_.sendTimeout, &err);
      if (fd >= 0) {
        c.fd = fd;
        return {};
      }
      // Later failures overwrite earlier ones, so the error describes the stream attempt on the
      // last path.
      lastErr = err;
      lastPath = path;
    }
  }
  return fail(sysError("dial unix", lastPath, lastErr));
}

Result<void> SyslogLogger::Setup() {
  multierr::MultiError errs;
  for (auto& c : conns_) {
    std::lock_guard<std::mutex> g(c.mu);
    errs.AddError(connectLocked(c));
  }
  if (!errs.IsEmpty()) return fail(errs.toError());
  return {};
}

Result<void> SyslogLogger::Shutdown() {
  multierr::MultiError errs;
  for (auto& c : conns_) {
    std::lock_guard<std::mutex> g(c.mu);
    if (c.fd < 0) continue;
    if (::close(c.fd) != 0) errs.AddError(sysError("close", "", errno));
    // Cleared even after a failed close, so that the number, which may since belong to another
    // file, is not closed twice.
    c.fd = -1;
  }
  if (!errs.IsEmpty()) return fail(errs.toError());
  return {};
}

Result<void> SyslogLogger::sendLocked(Conn& c, std::string_view msg) {
  // A slot that is not connected fails here, which makes logText connect it; logging therefore
  // works without an earlier Setup.
  if (c.fd < 0) return fail(sysError("write", "", EBADF));
  // A stream socket may take a message in parts; a datagram goes whole or not at all.
  while (!msg.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(c.fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", "", errno));
    }
    msg.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> SyslogLogger::logText(Level level, std::string_view text, const std::source_location&) {
  std::time_t now = std::time(nullptr);
  struct tm t {};
  ::localtime_r(&now, &t);
  // One message, one line: control characters are escaped, except a final line feed, which
  // ends the message as the one compose would add.
  std::string_view body = text;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::string escaped = oneLine(body);
  std::string msg = compose(syslogFacility + static_cast<int>(level), t, storedPrefix(),
                            static_cast<long>(::getpid()), escaped);
  Conn& c = conns_.at(static_cast<std::size_t>(level));
  bool sent = false;
  {
    std::lock_guard<std::mutex> g(c.mu);
    sent = sendLocked(c, msg).has_value();
    // sendLocked shortens its own copy of the view, so the second try starts again with the full
    // message.
    if (!sent) sent = connectLocked(c).has_value() && sendLocked(c, msg).has_value();
  }
  // The lock is released first: the fatal stop's clean-up shuts this destination down.
  if (!sent) fatalStop(fmt::format("could not write {} to syslog USER:{} facility/level", escaped, syslogLevelName(level)));
  return {};
}

}  // namespace crate_warden::logging
