// SPDX-License-Identifier: MIT
#include "lib/logging/logger.hpp"

#include <array>

#include "lib/logging/line_logger.hpp"
#include "lib/multierr/multierr.hpp"

namespace crate_warden::logging {
namespace {

// Maps levels to their names and carries raw bytes back into a Logger. One table row per level
// serves the three name lookups. Write repeats its text through logLiteral for each level in the
// mask, WriteRune encodes a character and goes through Write, and ToLogger makes a RawWriter the
// sink of a LineLogger, so its lines take the same path. RawWriter keeps a reference, so the
// logger must outlive the writer and the LineLogger built on it.
struct LevelNames {
  std::string_view word, syslog, op;
};
// Indexed by Level.
constexpr std::array<LevelNames, 8> kLevelNames{{
    {"EMERGENCY", "EMERG", "Emerg"},
    {"ALERT", "ALERT", "Alert"},
    {"CRITICAL", "CRIT", "Crit"},
    {"ERROR", "ERR", "Err"},
    {"WARNING", "WARNING", "Warning"},
    {"NOTICE", "NOTICE", "Notice"},
    {"INFO", "INFO", "Info"},
    {"DEBUG", "DEBUG", "Debug"},
}};

// at() throws std::out_of_range for a value cast to Level from outside 0..7.
const LevelNames& namesOf(Level l) { return kLevelNames.at(static_cast<std::size_t>(l)); }

}  // namespace

std::string_view levelWord(Level l) { return namesOf(l).word; }
std::string_view syslogLevelName(Level l) { return namesOf(l).syslog; }
std::string_view operationName(Level l) { return namesOf(l).op; }

Result<std::size_t> RawWriter::Write(std::span<const char> bytes) {
  if (bytes.empty()) return 0;
  std::string_view text(bytes.data(), bytes.size());
  multierr::MultiError errs;
  // Mask bit i (1 << i) is severity i: Emerg first, Debug last.
  for (int i = 0; i < 8; ++i) {
    if (mask_ & (1u << i)) {
      // A failure does not end the loop, so the remaining levels still get the text. A level the
      // logger does not want counts as success.
      errs.AddError(logger_.logLiteral(static_cast<Level>(i), text));
    }
  }
  if (!errs.IsEmpty()) return fail(errs.toError());
  return bytes.size();
}

Result<std::size_t> RawWriter::WriteRune(char32_t c) {
  char buf[4];
  std::size_t n = 0;
  auto u = static_cast<std::uint32_t>(c);
  if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return fail(ErrInvalidRune);
  if (u < 0x80) {
    buf[n++] = static_cast<char>(u);
  } else if (u < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (u >> 6));
    buf[n++] = static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC gives 0xE2, 0x82, 0xAC.
    buf[n++] = static_cast<char>(0xE0 | (u >> 12));
    buf[n++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (u & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (u >> 18));
    buf[n++] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (u & 0x3F));
  }
  return Write(std::span<const char>(buf, n));
}

Result<void> RawWriter::Close() { return logger_.Shutdown(); }

std::unique_ptr<LineLogger> Logger::ToLogger(logPrio mask) {
  auto writer = std::make_shared<RawWriter>(*this, mask);
  // The lambda shares ownership of the writer, keeping it alive as long as the sink. Write errors
  // are dropped because a sink returns nothing.
  return std::make_unique<LineLogger>([writer](std::string_view line) { (void)writer->Write(line); }, "", 0);
}

}  // namespace crate_warden::logging
