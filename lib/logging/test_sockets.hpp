// SPDX-License-Identifier: MIT
// Helpers for the logging tests: a socket standing in for a log daemon, and a fixed local time.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>

namespace crate_warden::logging::logtest {

/// A socket bound at path (listening when it is a stream socket, which then accepts without
/// blocking); closed and its file removed on destruction.
class Listener {
 public:
  Listener(const std::string& path, int type, int backlog = 32) : path_(path) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
          (type != SOCK_STREAM || ::listen(fd_, backlog) == 0);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  /// Leaves the socket file behind when the listener goes, as a daemon that died does.
  void keepFile() { path_.clear(); }

  /// The next message on fd, or "" when none arrives within timeoutMs.
  static std::string receiveOn(int fd, int timeoutMs = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return "";
    std::string buf(1 << 16, '\0');
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  /// The next datagram on the listener itself.
  std::string receive(int timeoutMs = 2000) const { return receiveOn(fd_, timeoutMs); }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

/// 2026-12-04 09:05:07 as a broken-down local time.
inline struct tm fixedLocalTime() {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  t.tm_isdst = -1;
  return t;
}

}  // namespace crate_warden::logging::logtest
