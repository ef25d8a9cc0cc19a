// SPDX-License-Identifier: MIT
// Double-quoted literals with backslash escapes, as Go's strconv.Quote and Unquote write and
// read them: the checksum printout and the conversion error texts depend on the exact form.
#include "lib/text/text.hpp"
#include "lib/text/utf8.hpp"

namespace crate_warden::text {
namespace {

void appendEscaped(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (utf8::isPrint(r)) {
    utf8::appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    utf8::appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    utf8::appendHex(out, r, 4);
  } else {
    out += "\\U";
    utf8::appendHex(out, r, 8);
  }
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one character or escape from the front of s (inside the quotes) and appends its
// bytes to out. False for a malformed escape.
bool unquoteChar(std::string_view& s, std::string& out) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c >= 0x80) {
    // A byte that is not valid UTF-8 reads as U+FFFD, like any other decoding error.
    auto [r, size] = utf8::decodeRune(s);
    utf8::appendRune(out, r);
    s.remove_prefix(size);
    return true;
  }
  if (c != '\\') {
    out.push_back(static_cast<char>(c));
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    case '"': out.push_back('"'); return true;
    case 'x':
    case 'u':
    case 'U': {
      std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (std::size_t j = 0; j < n; ++j) {
        int x = unhex(s[j]);
        if (x < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(x);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        // \xNN is a single byte, possibly not UTF-8.
        out.push_back(static_cast<char>(v));
        return true;
      }
      if (!utf8::validRune(v)) return false;
      utf8::appendRune(out, v);
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) return false;
      for (std::size_t j = 0; j < 2; ++j) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = (v << 3) | static_cast<uint32_t>(x);
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      out.push_back(static_cast<char>(v));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::string quoteLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, size] = utf8::decodeRune(s);
    if (size == 1 && r == utf8::kRuneError) {
      out += "\\x";
      utf8::appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscaped(out, r);
    }
    s.remove_prefix(size);
  }
  out.push_back('"');
  return out;
}

Result<std::string> unquoteLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return fail("invalid syntax");
  std::string_view in = s.substr(1);
  std::string out;
  out.reserve(s.size());
  while (!in.empty() && in[0] != '"') {
    if (in[0] == '\n') return fail("invalid syntax");
    if (!unquoteChar(in, out)) return fail("invalid syntax");
  }
  // The closing quote must be the last byte: an unescaped quote inside is malformed.
  if (in.size() != 1) return fail("invalid syntax");
  return out;
}

}  // namespace crate_warden::text
