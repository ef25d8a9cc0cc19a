// SPDX-License-Identifier: MIT
// The status line of a long operation on a terminal: while standard error is a terminal, one
// line there that redraws itself in place ("\r", the text, erase to the end of the line) a few
// times a second. Nothing is written when standard error is not a terminal, so what a script,
// a log or a monitoring agent reads is the same with or without it.
//
// The line is erased before anything else is written for a reader: the diagnostic line, a log
// line on standard error and the result line call eraseStatusLine() first, which also stops
// the line for good.
#pragma once

#include <functional>
#include <string>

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

/// Erases the status line if one is showing and stops it; it is not drawn again. Safe to call
/// at any time, from any thread.
void eraseStatusLine();

}  // namespace crate_warden::logging
