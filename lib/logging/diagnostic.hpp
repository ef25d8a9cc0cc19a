// SPDX-License-Identifier: MIT
// Process-level reporting for errors that end the process: the diagnostic line and the fatal
// stop. Only the entry routine, Return and fatalStop end the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace crate_warden::logging {

/// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) on standard error with one write under
/// a process-wide lock, so lines from different threads never interleave.
void diagnosticLine(std::string_view message);

/// The diagnostic line of message, then every armed clean-up (newest first), then the process
/// ends with exit status 2. Standard output and standard error are flushed first; static
/// destructors do not run, since other threads may still be working.
[[noreturn]] void fatalStop(std::string_view message);

/// Arms a clean-up for the lifetime of this object: it runs once, either when the object is
/// destroyed (the entry routine returns) or inside fatalStop, whichever comes first.
/// Ending the process any other way (Return, _exit) does not run it.
///
///   logging::ArmedCleanup shutdownLog([&] { (void)log.Shutdown(); });
class ArmedCleanup {
 public:
  explicit ArmedCleanup(std::function<void()> fn);
  ~ArmedCleanup();
  ArmedCleanup(const ArmedCleanup&) = delete;
  ArmedCleanup& operator=(const ArmedCleanup&) = delete;

  /// Removes the clean-up without running it.
  void disarm();

 private:
  unsigned long id_;
};

namespace detail {
/// The diagnostic line for a given broken-down local time; exposed for tests.
std::string diagnosticText(const struct tm& local, std::string_view message);
}  // namespace detail

}  // namespace crate_warden::logging
