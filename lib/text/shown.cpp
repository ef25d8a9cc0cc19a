// SPDX-License-Identifier: MIT
// Names that customers chose, as the program writes them: control bytes escaped, and paths of
// any length shortened in the middle.
#include <vector>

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

// An invalid byte that an 8-bit terminal takes for a C1 control.
bool c1Byte(unsigned char b) { return b >= 0x80 && b <= 0x9f; }

Unit unitAt(std::string_view s, bool escape) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x20 || b == 0x7f) {
    if (!escape) return {1, 1};
    return {1, b == '\n' || b == '\r' || b == '\t' ? 2u : 4u};
  }
  if (b < 0x80) return {1, 1};
  auto [r, n] = utf8::decodeRune(s);
  if (escape && n == 1 && c1Byte(b)) return {1, 4};  // "\x9b"
  if (escape && n > 1 && utf8::isTerminalControl(r))
    return {n, utf8::escapeLength(r)};  // "\u202e", "\U000e0041"
  return {n, n};
}

void append(std::string& out, std::string_view s, bool escape) {
  if (escape) {
    out += escapeControls(s);
  } else {
    out += s;
  }
}

// The start of the unit that holds byte p of s, found from at most three bytes before it: a
// byte that is no UTF-8 continuation byte always starts a unit.
std::size_t unitStart(std::string_view s, std::size_t p, bool escape) {
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  if (!continuation(p)) return p;
  for (std::size_t back = 1; back <= 3 && back <= p; ++back) {
    if (continuation(p - back)) continue;
    const std::size_t q = p - back;
    return q + unitAt(s.substr(q), escape).in > p ? q : p;
  }
  return p;
}

// The written form of s, shortened in the middle when it is longer than kPathShownMax bytes.
// The cuts fall between units, so the head is at most kPathShownHead bytes and the tail at
// most kPathShownTail bytes. A customer can make a path of megabytes, and a walk writes every
// path below it: only the units near the cuts are looked at, never the whole path.
std::string shown(std::string_view s, bool escape) {
  std::string out;
  if (s.size() <= kPathShownMax) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < s.size();) {
      Unit u = unitAt(s.substr(i), escape);
      total += u.out;
      i += u.in;
    }
    if (total <= kPathShownMax) {
      append(out, s, escape);
      return out;
    }
  }
  // Every unit is written with at least as many bytes as it has, so the written form is longer
  // than kPathShownMax here, and a tail of at most kPathShownTail written bytes starts within the
  // last kPathShownTail bytes.
  std::size_t headEnd = 0;
  for (std::size_t written = 0; headEnd < s.size();) {
    Unit u = unitAt(s.substr(headEnd), escape);
    if (written + u.out > kPathShownHead) break;
    written += u.out;
    headEnd += u.in;
  }
  std::vector<Unit> tail;
  std::size_t from = unitStart(s, s.size() > kPathShownTail ? s.size() - kPathShownTail : 0, escape);
  for (std::size_t i = from; i < s.size();) {
    tail.push_back(unitAt(s.substr(i), escape));
    i += tail.back().in;
  }
  std::size_t tailStart = s.size(), tailOut = 0;
  for (auto u = tail.rbegin(); u != tail.rend() && tailOut + u->out <= kPathShownTail; ++u) {
    tailOut += u->out;
    tailStart -= u->in;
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
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b >= 0x20 && b < 0x7f) {
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    if (b < 0x80) {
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
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = utf8::decodeRune(s);
    if (n == 1 && c1Byte(b)) {
      out += "\\x";
      utf8::appendHex(out, b, 2);
    } else if (n > 1 && utf8::isTerminalControl(r)) {
      utf8::appendEscape(out, r);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string shortPath(std::string_view path) { return shown(path, false); }

std::string displayPath(std::string_view path) { return shown(path, true); }

}  // namespace crate_warden::text
