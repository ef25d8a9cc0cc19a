// SPDX-License-Identifier: MIT
#include "lib/logging/one_line.hpp"

namespace crate_warden::logging {

std::string oneLine(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b != 0x7f) {
      out += ch;
      continue;
    }
    out += '\\';
    switch (b) {
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += 'x';
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
  }
  return out;
}

}  // namespace crate_warden::logging
