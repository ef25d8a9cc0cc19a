// SPDX-License-Identifier: MIT
// Logger: the logging interface every operation receives.
//
// Level operations take a {fmt} format checked at compile time and its arguments:
//   log.Info("ops.Cull: Now culling root path '{}'.", root);
// Called with a message and no arguments, the message is written literally, so "%" or "{"
// in it stay as they are: log.Info("100% done").
// The front formats the text once, captures the caller's source location and hands both to
// the destination's virtual logText, which builds the whole entry and writes it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "errs/error.hpp"

namespace crate_warden::logging {

/// The eight syslog severities, numbered as syslog and the journal number them.
enum class Level : int { Emerg = 0, Alert, Crit, Err, Warning, Notice, Info, Debug };

/// "EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG".
std::string_view levelWord(Level l);
/// "EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG".
std::string_view syslogLevelName(Level l);
/// The level operation's name: "Emerg", "Alert", "Crit", "Err", "Warning", "Notice", "Info", "Debug".
std::string_view operationName(Level l);

/// Kinds of destination GetLogger can choose.
using LogType = unsigned;
inline constexpr LogType LogUndefined = 0;
inline constexpr LogType LogJournald = 1;
inline constexpr LogType LogSyslog = 2;
inline constexpr LogType LogFile = 4;
inline constexpr LogType LogStdout = 8;

/// Level mask for ToRaw and ToLogger.
using logPrio = unsigned;
inline constexpr logPrio PriorityNone = 0;
inline constexpr logPrio PriorityEmergency = 1;
inline constexpr logPrio PriorityAlert = 2;
inline constexpr logPrio PriorityCritical = 4;
inline constexpr logPrio PriorityError = 8;
inline constexpr logPrio PriorityWarning = 16;
inline constexpr logPrio PriorityNotice = 32;
inline constexpr logPrio PriorityInformational = 64;
inline constexpr logPrio PriorityDebug = 128;
inline constexpr logPrio PriorityAll = 255;

/// Error values of the logging component.
inline const Error ErrExistingLogger{"a Logger with that identifier already exists; please remove it first"};
inline const Error ErrNoEntry{"the Logger specified to be removed does not exist"};
inline const Error ErrInvalidDevLog{"a Syslog Logger was requested but /dev/log is not a valid logger handle"};
inline const Error ErrNoSyslog{"a Syslog Logger was requested but Syslog is unavailable on this system"};
inline const Error ErrNoSysD{"a systemd (journald) Logger was requested but systemd is unavailable on this system"};
inline const Error ErrInvalidFile{"a FileLogger was requested but the file does not exist and cannot be created"};
inline const Error ErrInvalidRune{"specified rune is not valid UTF-8 codepoint"};

/// A compile-time checked format plus the location of the call that passed it. The source
/// location is a defaulted constructor parameter so it is evaluated at the caller.
template <typename... Args>
struct BasicFormatAt {
  fmt::format_string<Args...> format;
  std::source_location where;

  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormatAt(const S& s, std::source_location w = std::source_location::current())
      : format(s), where(w) {}
  /// A format only known at run time: fmt::runtime(text).
  BasicFormatAt(fmt::basic_runtime<char> r, std::source_location w = std::source_location::current())
      : format(r), where(w) {}
};
template <typename... Args>
using FormatAt = BasicFormatAt<std::type_identity_t<Args>...>;

/// A message written literally, plus the location of the call.
struct LiteralAt {
  std::string_view text;
  std::source_location where;

  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  LiteralAt(const S& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
};

class Logger;

/// A byte writer bound to a logger (ToRaw). Each write becomes one message, written literally,
/// at every level of the mask.
class RawWriter {
 public:
  RawWriter(Logger& logger, logPrio mask) : logger_(logger), mask_(mask) {}
  /// Logs bytes at every level of the mask (Emerg first, Debug last). Returns bytes.size() when
  /// every level succeeded, else the failures joined by line feeds. Empty input does nothing.
  Result<std::size_t> Write(std::span<const char> bytes);
  Result<std::size_t> Write(std::string_view text) { return Write(std::span<const char>(text)); }
  /// Writes one character encoded as UTF-8; ErrInvalidRune when c is no Unicode scalar value.
  Result<std::size_t> WriteRune(char32_t c);
  /// Shuts the bound logger down.
  Result<void> Close();

 private:
  Logger& logger_;
  logPrio mask_;
};

class LineLogger;

class Logger {
 public:
  virtual ~Logger() = default;

  // The level operations. The result is an error only when a destination failed; a caller has
  // no better place to report that, so it writes the call as a statement and drops the result.
  Result<void> Alert(LiteralAt m) { return emit(Level::Alert, m); }
  template <typename A, typename... As>
  Result<void> Alert(FormatAt<A, As...> f, A&& a, As&&... as) { return emitf(Level::Alert, f, a, as...); }
  Result<void> Crit(LiteralAt m) { return emit(Level::Crit, m); }
  template <typename A, typename... As>
  Result<void> Crit(FormatAt<A, As...> f, A&& a, As&&... as) { return emitf(Level::Crit, f, a, as...); }
  Result<void> Debug(LiteralAt m) { return emit(Level::Debug, m); }
  template <typename A, typename... As>
  Result<void> Debug(FormatAt<A, As...> f, A&& a, As&&... as) { return emitf(Level::Debug, f, a, as...); }
  Result<void> Emerg(LiteralAt m) { return emit(Level::Emerg, m); }
  template <typename A, typename... As>
  Result<void> Emerg(FormatAt<A, As...> f, A&& a, As&&... as) { return emitf(Level::Emerg, f, a, as...); }
  Result<void> Err(LiteralAt m) { return emit(Level::Err, m); }
  template <typename A, typename... As>
  Result<void> Err(FormatAt<A, As...> f, A&& a, As&&... as) { return emitf(Level::Err, f, a, as...); }
  Result<void> Info(LiteralAt m) { return emit(Level::Info, m); }
  template <typename A, typename... As>
  Result<void> Info(FormatAt<A, As...> f, A&& a, As&&... as) { return emitf(Level::Info, f, a, as...); }
  Result<void> Notice(LiteralAt m) { return emit(Level::Notice, m); }
  template <typename A, typename... As>
  Result<void> Notice(FormatAt<A, As...> f, A&& a, As&&... as) { return emitf(Level::Notice, f, a, as...); }
  Result<void> Warning(LiteralAt m) { return emit(Level::Warning, m); }
  template <typename A, typename... As>
  Result<void> Warning(FormatAt<A, As...> f, A&& a, As&&... as) { return emitf(Level::Warning, f, a, as...); }

  /// Switches debug output.
  virtual Result<void> DoDebug(bool on) = 0;
  /// Whether debug output is on.
  virtual bool GetDebug() const = 0;
  /// The prefix (program name) as the logger stores it.
  virtual Result<std::string> GetPrefix() const = 0;
  /// Replaces the prefix.
  virtual Result<void> SetPrefix(std::string prefix) = 0;
  /// Opens the destination (connections, files). May be called again; it reopens.
  virtual Result<void> Setup() = 0;
  /// Closes the destination.
  virtual Result<void> Shutdown() = 0;

  /// A byte writer whose writes go to this logger at the levels of mask.
  RawWriter ToRaw(logPrio mask) { return RawWriter(*this, mask); }
  /// A plain line logger (no prefix, no header) whose lines go to this logger through ToRaw(mask).
  std::unique_ptr<LineLogger> ToLogger(logPrio mask);

  /// Writes text literally at a level, unless the level is not wanted (debug output off).
  Result<void> logLiteral(Level l, std::string_view text,
                          const std::source_location& where = std::source_location::current()) {
    if (!wants(l)) return {};
    return logText(l, text, where);
  }

  /// Writes one finished text at a level. `where` is the caller's source location.
  virtual Result<void> logText(Level level, std::string_view text, const std::source_location& where) = 0;
  /// False when a message of this level would leave no trace (debug output off), so the
  /// front can skip formatting it.
  virtual bool wants(Level level) const = 0;
  /// The destination's type name as the "logger initialized" line shows it (*logging.FileLogger).
  virtual std::string_view typeName() const = 0;

 private:
  Result<void> emit(Level l, const LiteralAt& m) { return logLiteral(l, m.text, m.where); }
  template <typename F, typename... As>
  Result<void> emitf(Level l, const F& f, const As&... as) {
    if (!wants(l)) return {};
    return logText(l, fmt::vformat(fmt::string_view(f.format), fmt::make_format_args(as...)), f.where);
  }
};

/// Line flags of the line logger (file and standard-stream destinations).
inline constexpr int Ldate = 1;
inline constexpr int Ltime = 2;
inline constexpr int Lmicroseconds = 4;
inline constexpr int Llongfile = 8;
inline constexpr int Lshortfile = 16;
inline constexpr int LUTC = 32;
inline constexpr int Lmsgprefix = 64;
/// The flags of a normal run: date, time, prefix after the header.
inline constexpr int logFlags = Ldate | Ltime | Lmsgprefix;  // 67
/// The flags with --debug: the same plus the caller's full source location.
inline constexpr int logFlagsDebug = logFlags | Llongfile;  // 75

}  // namespace crate_warden::logging
