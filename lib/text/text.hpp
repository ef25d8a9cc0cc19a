// SPDX-License-Identifier: MIT
// The text forms every part of the program prints, and the parsers of option values.
// Nothing else in the program formats durations, points in time, mode words, floats,
// quoted literals or JSON strings: everything goes through here so the output is uniform.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "errs/error.hpp"

namespace crate_warden::text {

// ---- durations ---------------------------------------------------------------------------

using Duration = std::chrono::nanoseconds;

/// "0s"; below one second in ns, µs or ms ("500ms", "1.5µs"); else h, m, s ("720h0m0s",
/// "1h30m0s", "15m0s", "1.5s"); a leading "-" for negative values.
std::string formatDuration(Duration d);

/// Parses a sequence of signed decimal numbers with units ns, us (µs, μs), ms, s, m, h, and
/// d (24h) and w (7d) ("90m", "1h30m", "-1.5h", "30d", "1d12h", "0"). Errors read like
/// `time: unknown unit "y" in duration "1y"`; overflow is an error.
Result<Duration> parseDuration(std::string_view s);

// ---- numbers -----------------------------------------------------------------------------

/// Integer with automatic base: 0x/0X hex, 0o/0O or a leading 0 octal, 0b/0B binary, else
/// decimal; single underscores may separate digits. bitSize limits the range (32 or 64).
/// Errors read like `strconv.ParseUint: parsing "x": invalid syntax`.
Result<uint64_t> parseUint(std::string_view s, int bitSize = 64);

/// A size in bytes: decimal digits, then optionally one of the suffixes K, M, G, T (powers of
/// 1024, either case) or B (bytes): "0", "1", "512B", "64K", "1g". Errors: `invalid size "x"`
/// and `size "x" is too large`.
Result<uint64_t> parseSize(std::string_view s);
/// A size as the largest of B, KiB, MiB, GiB, TiB that gives a whole number: "1B", "1500B",
/// "64KiB", "1GiB".
std::string formatSize(uint64_t bytes);

/// Decimal floating-point text (also exponent form), as Go's strconv.ParseFloat reads it:
/// also hexadecimal with a p exponent, "inf"/"infinity"/"nan" in any case, and single
/// underscores between digits. A value too small reads as zero or a subnormal; one too
/// large is the error `strconv.ParseFloat: parsing "1e400": value out of range`.
Result<double> parseFloat(std::string_view s);

/// The shortest text that reads back as v; exponent form only when the decimal exponent is
/// below -4 or at least 21 ("3.515625", "100", "0.5", "1e+21", "1e-05"); "+Inf", "-Inf"
/// and "NaN" for the values that are not finite (also in formatFloatFixed).
std::string formatFloat(double v);

/// The shortest fixed-point text that reads back as v, never an exponent ("0.9765625").
std::string formatFloatFixed(double v);

/// An integer in octal with a leading "0o" ("0o644").
std::string formatOctal(uint64_t v);

// ---- mode words --------------------------------------------------------------------------

/// The 32-bit file mode word: permission bits 0-8 plus type and special bits above them.
using FileMode = uint32_t;

inline constexpr FileMode kModeDir = 1u << 31;         // d
inline constexpr FileMode kModeAppend = 1u << 30;      // a
inline constexpr FileMode kModeExclusive = 1u << 29;   // l
inline constexpr FileMode kModeTemporary = 1u << 28;   // T
inline constexpr FileMode kModeSymlink = 1u << 27;     // L
inline constexpr FileMode kModeDevice = 1u << 26;      // D
inline constexpr FileMode kModeNamedPipe = 1u << 25;   // p
inline constexpr FileMode kModeSocket = 1u << 24;      // S
inline constexpr FileMode kModeSetuid = 1u << 23;      // u
inline constexpr FileMode kModeSetgid = 1u << 22;      // g
inline constexpr FileMode kModeCharDevice = 1u << 21;  // c
inline constexpr FileMode kModeSticky = 1u << 20;      // t
inline constexpr FileMode kModeIrregular = 1u << 19;   // ?
inline constexpr FileMode kModeType = 0x8F280000u;
inline constexpr FileMode kModePerm = 0777u;

/// "-rw-r--r--", "drwxr-x---", "Lrwxrwxrwx", "urwxr-xr-x".
std::string formatMode(FileMode m);

/// The mode word of a stat result's st_mode.
FileMode modeFromStat(mode_t st_mode);

/// The st_mode bits that take effect when m is applied to a file (creating it or changing
/// its mode): bits 0-8 plus set-user-id, set-group-id and sticky. Octal digits 4000, 2000
/// and 1000 of a numeric value are plain bits of the word and are dropped.
mode_t modeToUnix(FileMode m);

/// A mode from option text: integer notation with automatic base, 0 to 4294967295.
Result<FileMode> parseMode(std::string_view s);

// ---- points in time ----------------------------------------------------------------------

/// A point in time; `mono` holds the monotonic reading (nanoseconds since the process
/// started) when the time was read from the clock during the run.
struct Time {
  int64_t sec = 0;   // seconds since the Unix epoch
  int32_t nsec = 0;  // 0..999'999'999
  std::optional<int64_t> mono;

  static Time fromTimespec(const struct timespec& ts);
  auto operator<=>(const Time& o) const { return std::pair(sec, nsec) <=> std::pair(o.sec, o.nsec); }
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
};

/// The current time, carrying the monotonic reading.
Time nowTime();

/// The time from the point sec/nsec (seconds since the Unix epoch and nanoseconds) to now:
/// negative for a point after now, saturated to the range of Duration at both ends (a file
/// time can lie as far from now as its 64-bit seconds allow).
Duration elapsedSince(int64_t sec, int64_t nsec, const Time& now);

/// "2026-12-14 10:00:00.5 +0100 CET" in the local zone (the offset again when the zone has
/// no abbreviation), followed by " m=+1.234567890" when t carries a monotonic reading.
std::string formatTime(const Time& t);

/// The same form in UTC: "0001-01-01 00:00:00 +0000 UTC".
std::string formatTimeUtc(const Time& t);

// ---- quoted literals and JSON ------------------------------------------------------------

/// A double-quoted literal: quote, backslash and non-printable characters escaped with a
/// backslash (\n, \t, \x00, \u00ad …); printable UTF-8 kept; each byte that is not valid
/// UTF-8 as \xNN, so every byte string reads back unchanged through unquoteLiteral.
std::string quoteLiteral(std::string_view s);

/// The inverse of a double-quoted literal with backslash escapes; malformed input is an
/// error ("invalid syntax"). A raw (unescaped) byte that is not valid UTF-8 reads as U+FFFD.
Result<std::string> unquoteLiteral(std::string_view s);

/// The JSON string literal of s, quotes included: \" \\ \n \r \t \b \f, other control bytes
/// as \u00XX, < > & as \u003c \u003e \u0026, the C1 controls U+0080-U+009F, the
/// bidirectional controls U+202A-U+202E and U+2066-U+2069 and U+2028/U+2029 as \uXXXX, invalid
/// UTF-8 bytes as \ufffd.
std::string jsonStr(std::string_view s);

// ---- customer names as written -----------------------------------------------------------

/// s with everything a terminal obeys written as an escape: the control bytes 0x00-0x1f and
/// 0x7f as "\n", "\r" and "\t" by name, every other one as "\x" and two lower-case hex digits
/// ("\x1b"); a byte 0x80-0x9f that is not part of valid UTF-8 (an 8-bit C1 control) the same
/// way ("\x9b"); the C1 controls U+0080-U+009F, the bidirectional controls U+202A-U+202E and
/// U+2066-U+2069 and the separators U+2028/U+2029 as "\u" and four hex digits ("\u202e").
/// All other bytes, a backslash and other invalid UTF-8 included, stay as they are. The log,
/// the result line and the text reports escape with this one function, so a name reads the
/// same in all of them.
std::string escapeControls(std::string_view s);

/// Paths longer than this are written shortened in the middle: a customer can build a path of
/// any length (one rename at a time), and root must not write gigabytes for it.
inline constexpr std::size_t kPathShownMax = 4096;
inline constexpr std::size_t kPathShownHead = 2048;
inline constexpr std::size_t kPathShownTail = 1024;
/// Stands for the part of a shortened path that is left out.
inline constexpr std::string_view kPathCut = "/…/";

/// path as log messages and error texts carry it (they are escaped where they are written):
/// unchanged up to kPathShownMax bytes, else its first kPathShownHead bytes, kPathCut and its
/// last kPathShownTail bytes, both cut between UTF-8 sequences (so each part may be a few
/// bytes shorter).
std::string shortPath(std::string_view path);

/// path as a text report shows it: escapeControls(path), and when that is longer than
/// kPathShownMax bytes, shortened as in shortPath, with no cut inside an escape or a UTF-8
/// sequence.
std::string displayPath(std::string_view path);

}  // namespace crate_warden::text

namespace crate_warden {

/// A system-call error reading "op path: message" (errnoMessage), carrying errnum; a path
/// longer than text::kPathShownMax bytes is named in its shortened form (text::shortPath). An
/// empty path gives "op: message".
Error sysError(std::string_view op, std::string_view path, int errnum);

}  // namespace crate_warden
