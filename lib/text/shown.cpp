// SPDX-License-Identifier: MIT
// Names that customers chose, as the program writes them: control bytes escaped, and paths of
// any length shortened in the middle.
#include "lib/text/text.hpp"
#include "lib/text/utf8.hpp"

namespace crate_warden::text {
namespace {

// One unit that is written whole or not at all: a UTF-8 sequence, an invalid byte, or a
// control byte with its escape.
struct Unit {
  std::size_t in;   // bytes of the input
  std::size_t out;  // bytes written for it
};

Unit unitAt(std::string_view s, bool escape) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x20 || b == 0x7f) {
    if (!escape) return {1, 1};
    return {1, b == '\n' || b == '\r' || b == '\t' ? 2u : 4u};
  }
  if (b < 0x80) return {1, 1};
  std::size_t n = utf8::decodeRune(s).size;
  return {n, n};
}

void append(std::string& out, std::string_view s, bool escape) {
  if (escape) {
    out += escapeControls(s);
  } else {
    out += s;
  }
}

// The written form of s, shortened in the middle when it is longer than kPathShownMax bytes.
// The cuts fall between units, so the head is at most kPathShownHead bytes and the tail at
// most kPathShownTail bytes.
std::string shown(std::string_view s, bool escape) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < s.size();) {
    Unit u = unitAt(s.substr(i), escape);
    total += u.out;
    i += u.in;
  }
  std::string out;
  if (total <= kPathShownMax) {
    append(out, s, escape);
    return out;
  }
  std::size_t headEnd = 0, tailStart = s.size(), written = 0;
  bool headDone = false;
  for (std::size_t i = 0; i < s.size();) {
    Unit u = unitAt(s.substr(i), escape);
    if (!headDone && written + u.out > kPathShownHead) {
      headDone = true;
      headEnd = i;
    }
    if (total - written <= kPathShownTail) {
      tailStart = i;
      break;
    }
    written += u.out;
    i += u.in;
  }
  out.reserve(kPathShownHead + kPathCut.size() + kPathShownTail);
  append(out, s.substr(0, headEnd), escape);
  out += kPathCut;
  append(out, s.substr(tailStart), escape);
  return out;
}

}  // namespace

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b != 0x7f) {
      out += ch;
      continue;
    }
    out += '\\';
    switch (b) {
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      default:
        out += 'x';
        utf8::appendHex(out, b, 2);
    }
  }
  return out;
}

std::string shortPath(std::string_view path) { return shown(path, false); }

std::string displayPath(std::string_view path) { return shown(path, true); }

}  // namespace crate_warden::text
