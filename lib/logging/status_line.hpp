// SPDX-License-Identifier: MIT
// The status line of a long operation on a terminal: while standard error is a terminal, one
// line there that redraws itself in place ("\r", the text, erase to the end of the line) a few
// times a second. Nothing is written when standard error is not a terminal, so what a script,
// a log or a monitoring agent reads is the same with or without it.
//
// While it shows, standard error's current line is the status line's. Whoever writes to
// standard output or standard error asks it first (beforeStandardWrite): it takes itself off
// the terminal and stops for good, so the text starts on a clean line. Nobody else writes the
// erase sequence.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace crate_warden::logging {

class StatusLine {
 public:
  /// Starts a line drawn from render() every 250 ms when standard error is a terminal (and no
  /// other status line is showing); otherwise does nothing.
  explicit StatusLine(std::function<std::string()> render);
  /// Erases the line.
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  /// Whether this line is drawn.
  bool shown() const { return shown_; }

 private:
  bool shown_ = false;
};

/// Called by every writer to standard output or standard error before it writes (the
/// diagnostic line, the log lines on either stream, the result line, printed reports): a status
/// line showing is erased and stops; it is not drawn again. Safe to call at any time, from any
/// thread; with no status line it writes nothing.
void beforeStandardWrite();

/// The widest status line, in bytes: short of the 80 columns of the narrowest usual terminal,
/// so the cursor does not wrap and "\r" returns to the line's start.
inline constexpr std::size_t kStatusWidth = 79;

/// The longest start of text that is at most max bytes and ends on a character boundary: a
/// UTF-8 character that does not fit whole is left out whole. A byte that is not part of a
/// valid UTF-8 character counts as a character of its own.
std::string_view cutOnCharacter(std::string_view text, std::size_t max);

}  // namespace crate_warden::logging
