// SPDX-License-Identifier: MIT
// The option value parsers and the text forms they pair with. The first byte chooses the
// parser, the rest is its input. Whatever a parser accepts must print as a text that reads
// back as the same value.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "lib/text/text.hpp"

using namespace crate_warden;
using crate_warden::fuzz::replaceInvalidUtf8;

namespace {

// Fuzzes the text parsers by round trip: a value that parses is printed by the matching formatter,
// parsed again and compared with the first result. LLVMFuzzerTestOneInput picks one helper per
// input and passes it the bytes after the first. A text that a parser refuses ends its helper
// early, because an error is a valid outcome. The helpers share no state, so the result of one
// input does not depend on earlier ones.
void duration(std::string_view s) {
  auto d = text::parseDuration(s);
  if (!d) {
    FUZZ_CHECK(!d.error().text().empty(), "empty error for %s", std::string(s).c_str());
    return;
  }
  const std::string printed = text::formatDuration(*d);
  auto again = text::parseDuration(printed);
  FUZZ_CHECK(again && *again == *d, "'%s' read as %lld ns prints as '%s', which does not read back",
             std::string(s).c_str(), static_cast<long long>(d->count()), printed.c_str());
}

void number(std::string_view s, int bitSize) {
  auto v = text::parseUint(s, bitSize);
  if (!v) return;
  FUZZ_CHECK(bitSize == 64 || *v <= UINT32_MAX, "'%s' gave %llu beyond 32 bits", std::string(s).c_str(),
             static_cast<unsigned long long>(*v));
  // Prints the value in four bases so that each prefix is read back too: 10 becomes "10", "0xa",
  // an octal text and "0b1010".
  for (const std::string& printed :
       {fmt::format("{}", *v), fmt::format("0x{:x}", *v), text::formatOctal(*v), fmt::format("0b{:b}", *v)}) {
    auto again = text::parseUint(printed, bitSize);
    FUZZ_CHECK(again && *again == *v, "'%s' read as %llu but '%s' does not read back", std::string(s).c_str(),
               static_cast<unsigned long long>(*v), printed.c_str());
  }
  // With 32 bits, every accepted number must also be a mode of the same value. With 64 bits the
  // text may hold a number beyond that range, so a refused mode is fine there.
  auto m = text::parseMode(s);
  FUZZ_CHECK(bitSize == 64 || (m && *m == *v), "mode of '%s' differs from its 32-bit number",
             std::string(s).c_str());
  if (m) {
    const std::string shown = text::formatMode(*m);
    FUZZ_CHECK(shown.size() >= 10 && shown.size() <= 22, "mode text '%s'", shown.c_str());
  }
}

void floating(std::string_view s) {
  auto v = text::parseFloat(s);
  if (!v) return;
  for (const std::string& printed : {text::formatFloat(*v), text::formatFloatFixed(*v)}) {
    auto again = text::parseFloat(printed);
    // NaN is unequal even to itself, so two NaNs count as the same whatever their bits. Other
    // values are compared bytewise, which tells -0.0 from 0.0 where == would not.
    const bool same =
        again && (std::isnan(*v) ? std::isnan(*again) : std::memcmp(&*again, &*v, sizeof(double)) == 0);
    FUZZ_CHECK(same, "'%s' read as %a prints as '%s', which does not read back", std::string(s).c_str(), *v,
               printed.c_str());
  }
}

void quoting(std::string_view s) {
  const std::string quoted = text::quoteLiteral(s);
  auto back = text::unquoteLiteral(quoted);
  FUZZ_CHECK(back && *back == s, "quoted literal %s does not read back", quoted.c_str());
  (void)text::unquoteLiteral(s);  // arbitrary text: an error or a value, never a crash

  const std::string json = text::jsonStr(s);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    FUZZ_CHECK(false, "%s is no JSON: %s", json.c_str(), e.what());
  }
  // JSON text is Unicode and cannot carry stray bytes, so the result is compared with the repaired
  // input and not with the raw one.
  FUZZ_CHECK(parsed.is_string() && parsed.get<std::string>() == replaceInvalidUtf8(s),
             "%s does not read as the text with U+FFFD for invalid bytes", json.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is nothing to choose by, and size - 1 would wrap round to a huge
  // length.
  if (size == 0) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder maps every byte to a case, so bytes 1, 7 and 13 all reach the 64-bit number
  // check.
  switch (data[0] % 6) {
    case 0:
      duration(s);
      break;
    case 1:
      number(s, 64);
      break;
    case 2:
      number(s, 32);
      break;
    case 3:
      floating(s);
      break;
    case 4:
      quoting(s);
      break;
    case 5:
      (void)text::parseMode(s);
      break;
  }
  return 0;
}
