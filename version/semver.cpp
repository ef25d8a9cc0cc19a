// SPDX-License-Identifier: MIT
#include "version/semver.hpp"

#include <optional>

namespace crate_warden::version::semver {
namespace {

// Checks version strings such as v1, v1.2 or v1.2.3, with optional pre-release and build parts,
// and rewrites them in full or shortened form. parse moves through the string from the front, the
// take helpers cutting off one valid piece at a time; anything left over makes it invalid. Parsed
// holds views into the caller's string, which must outlive it.
struct Parsed {
  std::string_view major, minor = "0", patch = "0";
  std::string_view prerelease;  // with its leading "-", or empty
};

bool isIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes a number without leading zeros from the front of s.
std::optional<std::string_view> takeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // "0" passes, "01" and an empty number do not; s is left untouched on failure.
  if (n == 0 || (s[0] == '0' && n > 1)) return std::nullopt;
  std::string_view num = s.substr(0, n);
  s.remove_prefix(n);
  return num;
}

// Takes dot-separated identifiers from the front of s up to stop (or the end).
// Pre-release identifiers that are all digits must not have leading zeros.
std::optional<std::string_view> takeIdentifiers(std::string_view& s, char stop, bool numericRule) {
  size_t end = s.find(stop);
  if (end == std::string_view::npos) end = s.size();
  std::string_view part = s.substr(0, end);
  size_t start = 0;
  while (true) {
    size_t dot = part.find('.', start);
    std::string_view ident = part.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Rejects "a..b", a trailing dot and an empty part, as in "v1.0.0-".
    if (ident.empty()) return std::nullopt;
    for (char c : ident) {
      if (!isIdentChar(c)) return std::nullopt;
    }
    // "rc.01" fails but "rc.0a" passes, having a letter. Build identifiers skip this rule, so
    // "+001" is valid.
    if (numericRule && ident.size() > 1 && ident[0] == '0' && allDigits(ident)) {
      return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  s.remove_prefix(end);
  return part;
}

std::optional<Parsed> parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  auto major = takeNumber(v);
  if (!major) return std::nullopt;
  p.major = *major;
  if (!v.empty() && v[0] == '.') {
    v.remove_prefix(1);
    auto minor = takeNumber(v);
    if (!minor) return std::nullopt;
    p.minor = *minor;
    if (!v.empty() && v[0] == '.') {
      v.remove_prefix(1);
      auto patch = takeNumber(v);
      if (!patch) return std::nullopt;
      p.patch = *patch;
    }
  }
  if (!v.empty() && v[0] == '-') {
    std::string_view rest = v.substr(1);
    if (!takeIdentifiers(rest, '+', true)) return std::nullopt;
    // For "-rc.1+b5", rest has shrunk to "+b5", so 8 - 3 = 5 characters remain: "-rc.1".
    p.prerelease = v.substr(0, v.size() - rest.size());
    v = rest;
  }
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    // The build part is checked but not stored. An embedded null character stops the scan and is
    // rejected below as leftover.
    if (!takeIdentifiers(v, '\0', false)) return std::nullopt;
  }
  if (!v.empty()) return std::nullopt;
  return p;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace

bool isValid(std::string_view v) { return parse(v).has_value(); }

std::string canonical(std::string_view v) {
  auto p = parse(v);
  if (!p) return "";
  // "v1.2-rc.1+b5" becomes "v1.2.0-rc.1".
  return join({"v", p->major, ".", p->minor, ".", p->patch, p->prerelease});
}

std::string majorMinor(std::string_view v) {
  auto p = parse(v);
  if (!p) return "";
  // "v1" gives "v1.0".
  return join({"v", p->major, ".", p->minor});
}

}  // namespace crate_warden::version::semver
