// SPDX-License-Identifier: MIT
#include "lib/logging/line_logger.hpp"

#include <ctime>

#include <fmt/core.h>

#include "lib/logging/logger.hpp"
#include "lib/path_helpers/path_helpers.hpp"

namespace crate_warden::logging {

// Turns a message into one finished line and passes it to the sink. Output reads the clock, takes
// the lock, has compose build the line from the current prefix and the fixed flags, and calls the
// sink with the lock still held. SetPrefix and Prefix take the same mutex, so a line carries the
// old prefix or the new one, never a mix. A sink must not call back into these methods on the same
// logger, because std::mutex is not recursive.
LineLogger::LineLogger(Sink sink, std::string prefix, int flags)
    : sink_(std::move(sink)), flags_(flags), prefix_(std::move(prefix)) {}

void LineLogger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> g(mu_);
  prefix_ = std::move(prefix);
}

std::string LineLogger::Prefix() const {
  std::lock_guard<std::mutex> g(mu_);
  return prefix_;
}

std::string LineLogger::compose(std::chrono::system_clock::time_point now, std::string_view prefix, int flags,
                                const std::source_location& where, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 64);
  if (!(flags & Lmsgprefix)) line += prefix;
  if (flags & (Ldate | Ltime | Lmicroseconds)) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    if (secs > now) secs -= std::chrono::seconds(1);
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    struct tm t {};
    if (flags & LUTC) {
      ::gmtime_r(&tt, &t);
    } else {
      ::localtime_r(&tt, &t);
    }
    if (flags & Ldate) {
      line += fmt::format("{:04d}/{:02d}/{:02d} ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    }
    if (flags & (Ltime | Lmicroseconds)) {
      line += fmt::format("{:02d}:{:02d}:{:02d}", t.tm_hour, t.tm_min, t.tm_sec);
      if (flags & Lmicroseconds) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
        line += fmt::format(".{:06d}", us);
      }
      line += ' ';
    }
  }
  if (flags & (Lshortfile | Llongfile)) {
    std::string_view file = where.file_name();
    if (flags & Lshortfile) file = path_helpers::baseName(file);
    line += fmt::format("{}:{}: ", file, where.line());
  }
  if (flags & Lmsgprefix) line += prefix;
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  return line;
}

void LineLogger::Output(std::string_view text, const std::source_location& where) {
  // Taken before the lock, so a line that waited shows when it was logged, and neighbouring lines
  // can carry slightly unordered times.
  auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> g(mu_);
  std::string line = compose(now, prefix_, flags_, where, text);
  if (sink_) sink_(line);
}

}  // namespace crate_warden::logging
