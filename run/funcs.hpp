// SPDX-License-Identifier: MIT
// Check results in the monitoring-plugin convention: one line "STATUS: message | perfdata"
// on standard output and the status as exit status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"
#include "run/funcs_metric.hpp"

namespace crate_warden::run {

/// Status codes; any other value is written without a status word and used as exit status.
using exitStat = int;
inline constexpr exitStat StatOK = 0;
inline constexpr exitStat StatWarn = 1;
inline constexpr exitStat StatCrit = 2;
inline constexpr exitStat StatUnknown = 3;

/// Metrics of a result: absent (no performance data at all) or a list, which may be empty.
/// Null entries are allowed and skipped like metrics that render empty.
using Metrics = std::optional<std::vector<const Metric*>>;

/// A text that came from a name or an error (a path, an error's text), as a result line may
/// carry it: control bytes escaped as the log escapes them ("\n", "\x1b"), so it cannot start
/// a line of its own, and "|", which would start the performance data and has no escape in
/// the plugin convention, written as "¦" (U+00A6). The fixed texts around it are not passed
/// through this: their line breaks (check-filehandlers' CR LF pairs) stay.
std::string resultText(std::string_view text);

/// At most this many errors are written into a result line; the log has all of them.
inline constexpr std::size_t kResultErrorsMax = 10;

/// An error as the result line writes it: each of the errors it stands for (Error::parts(), or
/// its one text) through resultText, one per line, at most kResultErrorsMax of them, followed
/// by "… and N more errors; see the log" when there are more.
std::string resultErrors(const Error& err);

/// The result line without its line feed: "WARN: message | 'a'=1;;;;".
std::string resultLine(exitStat status, std::string_view message, const Metrics& metrics = std::nullopt);

/// Writes message as it is: texts in it that come from names or errors go through resultText
/// or resultErrors first. Flushes standard output, writes the result line and a line feed with one write, and
/// ends the process with status as exit status. Nothing of the caller runs afterwards (no destructors, no
/// armed clean-ups). A line that cannot be written (standard output closed, full, a broken pipe) is reported
/// with its cause by a diagnostic line on standard error; the exit status is the same. Any thread may call
/// it (the deadline's watchdog does): the first call ends the process, a later one waits for that.
/// The metrics' values are recorded as figures of the run (run/figures.hpp), and the result hook runs
/// after the line is written. The entry routine ends a run through it, with the operation's answer
/// (run/outcome.hpp); no check or operation calls it.
[[noreturn]] void Return(exitStat status, std::string_view message, const Metrics& metrics = std::nullopt);

/// Claims the end of the run for the calling thread: true for the first caller in the process,
/// false for every later one (which must not end the run: Return waits for the process to end).
/// The deadline's watchdog claims the end before it stops the run.
bool claimEnd() noexcept;

/// Ends a run whose end the caller claimed (claimEnd): as Return, except that with figuresFirst
/// the result hook runs before the line is written (the deadline's end records the run first).
[[noreturn]] void endClaimed(exitStat status, std::string_view message, const Metrics& metrics,
                             bool figuresFirst);

/// Writes a whole result line (line feed included) to standard output as Return does: standard
/// output flushed first, the line in one write, a failure reported on standard error. With
/// until, a write that a signal interrupts after that point gives up (EINTR): the supervising
/// parent's alarm ends a write that the caller's full pipe blocks.
void writeResultLine(std::string_view line,
                     std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

/// From now on, Return hands its status and line to a supervising parent over fd (a pipe) instead
/// of writing the line itself: the parent holds the caller's standard output.
void sendResultsTo(int fd);
/// The message that carries a status and a result line over that pipe.
std::string encodeResult(exitStat status, std::string_view line);
/// Takes one whole message off the front of buf: true with status and line set, false (buf
/// unchanged) while it is incomplete.
bool decodeResult(std::string& buf, exitStat& status, std::string& line);

/// Return with performance data that the line carries only under --perfdata; without it the line is
/// the message alone. The values are figures of the run either way.
[[noreturn]] void ReturnPerf(exitStat status, std::string_view message, std::vector<const Metric*> metrics);

}  // namespace crate_warden::run
