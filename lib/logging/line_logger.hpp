// SPDX-License-Identifier: MIT
// LineLogger: composes log lines (header, prefix, text, line feed) and hands each whole line to
// a sink under one lock, so lines from many threads never mix.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace crate_warden::logging {

class LineLogger {
 public:
  /// Receives one complete line (ending with a line feed); called under the logger's lock.
  using Sink = std::function<void(std::string_view line)>;

  /// flags: the L* bits of logger.hpp.
  LineLogger(Sink sink, std::string prefix, int flags);

  /// Writes text as one line: the header per the flags, the prefix (before the header unless
  /// Lmsgprefix), the text and a line feed unless the text ends with one. `where` is shown
  /// with Llongfile (full path) or Lshortfile (base name).
  void Output(std::string_view text, const std::source_location& where = std::source_location::current());
  void Print(std::string_view text, const std::source_location& where = std::source_location::current()) {
    Output(text, where);
  }

  void SetPrefix(std::string prefix);
  std::string Prefix() const;
  int Flags() const { return flags_; }

  /// The line for a given moment; exposed for tests.
  static std::string compose(std::chrono::system_clock::time_point now, std::string_view prefix, int flags,
                             const std::source_location& where, std::string_view text);

 private:
  Sink sink_;
  int flags_;
  mutable std::mutex mu_;
  std::string prefix_;
};

}  // namespace crate_warden::logging
