// SPDX-License-Identifier: MIT
// UTF-8 decoding shared by the quoting and JSON forms. Invalid input decodes byte by byte
// so that each stray byte can be escaped or replaced on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace crate_warden::text::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  std::size_t size;
};

/// The first character of s and its length in bytes: {kRuneError, 1} for a byte that does not
/// start a valid, shortest-form encoding of a scalar value; {kRuneError, 0} for empty input.
Decoded decodeRune(std::string_view s);

/// True for scalar values: at most U+10FFFF and not a surrogate.
inline bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

/// Appends the UTF-8 encoding of r; a value that is not a scalar value appends U+FFFD.
void appendRune(std::string& out, char32_t r);

/// Appends the low `digits` hex digits of v in lower case, as the escapes write them.
inline void appendHex(std::string& out, uint32_t v, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

/// A format character (general category Cf) or another default-ignorable code point of
/// Unicode 15.0 (format_ranges.inc): shown as nothing, or changing how the text around it
/// shows. Right-to-left and left-to-right marks, zero-width spaces and joiners, the word
/// joiner, the byte order mark, invisible operators, interlinear annotation marks, variation
/// selectors and tag characters; the bidirectional embeddings, overrides and isolates among
/// them (U+202A-U+202E, U+2066-U+2069) show text in another order than it is.
bool isInvisible(char32_t r);

/// What a terminal obeys instead of showing, or what shows as nothing, beyond the C0 controls
/// and DEL: a C1 control (U+009B is the one-character CSI), an invisible code point
/// (isInvisible), and the line and paragraph separators U+2028/U+2029. This is the one list
/// that every form showing a name escapes (text, log, result line, reports, JSON).
inline bool isTerminalControl(char32_t r) {
  return (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029 || (r >= 0xad && isInvisible(r));
}

/// The escape of such a code point as the text forms write it: "\u200f", and for one beyond
/// U+FFFF "\U000e0041" (the JSON writer uses surrogate pairs there instead).
inline void appendEscape(std::string& out, char32_t r) {
  if (r > 0xffff) {
    out += "\\U";
    appendHex(out, r, 8);
  } else {
    out += "\\u";
    appendHex(out, r, 4);
  }
}
/// The bytes appendEscape writes for r.
inline std::size_t escapeLength(char32_t r) { return r > 0xffff ? 10 : 6; }

/// Letters, marks, numbers, punctuation, symbols (Unicode 15.0) and the ASCII space.
bool isPrint(char32_t r);

}  // namespace crate_warden::text::utf8
