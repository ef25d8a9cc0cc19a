// SPDX-License-Identifier: MIT
// JSON string literals for the reports, escaped as Go's encoding/json does with HTML
// escaping on, so report bytes stay the same and "<" ">" "&" never reach a browser raw.
#include "lib/text/text.hpp"
#include "lib/text/utf8.hpp"

namespace crate_warden::text {

std::string jsonStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u";
            utf8::appendHex(out, b, 4);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto [r, size] = utf8::decodeRune(s);
    if (r == utf8::kRuneError && size == 1) {
      out += "\\ufffd";
    } else if (utf8::isTerminalControl(r)) {
      // Valid JSON, but line terminators in JavaScript source, controls that a terminal
      // showing the report obeys, or code points that show as nothing. Beyond U+FFFF JSON
      // escapes a surrogate pair.
      if (r > 0xffff) {
        const char32_t v = r - 0x10000;
        out += "\\u";
        utf8::appendHex(out, 0xd800 + (v >> 10), 4);
        out += "\\u";
        utf8::appendHex(out, 0xdc00 + (v & 0x3ff), 4);
      } else {
        out += "\\u";
        utf8::appendHex(out, r, 4);
      }
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  out.push_back('"');
  return out;
}

}  // namespace crate_warden::text
