// SPDX-License-Identifier: MIT
#include "errs/error.hpp"

#include <cerrno>
#include <cstring>

namespace crate_warden {

// The constructor leaves errnum at 0, so isNotExist and the other predicates answer false for a
// collected error, whatever its parts were.
Error Error::collected(std::string text, std::vector<std::string> parts) {
  Error e(std::move(text));
  e.parts_ = std::move(parts);
  return e;
}

std::string errnoMessage(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string msg = strerror_r(errnum, buf, sizeof buf);
  // msg is already a copy, so the change never reaches the string the library returned.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

bool isNotExist(const Error& e) { return e.errnum() == ENOENT; }

bool isNotSupported(const Error& e) {
  switch (e.errnum()) {
    case ENOTTY:
    case EOPNOTSUPP:
    case ENOSYS:
    // isInvalidArgument accepts this value too.
    case EINVAL:
      return true;
    default:
      return false;
  }
}

bool isInvalidArgument(const Error& e) { return e.errnum() == EINVAL; }

}  // namespace crate_warden
