// SPDX-License-Identifier: MIT
// The parsers of system text: shadow lines (account discovery) and the /proc files (status,
// stat, uptime, the init process's environment and cgroup, the mount table). The first byte
// chooses the parser, the rest is the file's text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_check.hpp"
#include "lib/sysinfo/mounts.hpp"
#include "lib/sysinfo/procfs.hpp"
#include "lib/accounts/accounts.hpp"

using namespace crate_warden;

namespace {

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The shadow entries as a line-by-line reading sees them: lines with exactly nine fields, in
// order, the name before the first colon, locked when the password field starts with "!".
void shadow(std::string_view s) {
  const auto entries = accounts::parseShadow(s);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  std::size_t next = 0;
  for (std::string_view line : lines(s)) {
    if (std::ranges::count(line, ':') != 8) continue;
    FUZZ_CHECK(next < entries.size(), "a nine-field line is missing: %s", std::string(line).c_str());
    const auto& e = entries[next++];
    const std::size_t colon = line.find(':');
    FUZZ_CHECK(e.name == line.substr(0, colon), "name '%s' of line '%s'", e.name.c_str(),
               std::string(line).c_str());
    FUZZ_CHECK(e.locked == (colon + 1 < line.size() && line[colon + 1] == '!'), "locked state of line '%s'",
               std::string(line).c_str());
  }
  FUZZ_CHECK(next == entries.size(), "%zu entries for %zu nine-field lines", entries.size(), next);
}

void status(std::string_view s) {
  auto uid = sysinfo::parseStatusUid(s);
  if (!uid) return;
  auto all = lines(s);
  auto line = std::ranges::find_if(all, [](std::string_view l) { return l.starts_with("Uid:"); });
  FUZZ_CHECK(line != all.end(), "a uid without a Uid line");
  FUZZ_CHECK(line->find(fmt::format("{}", *uid)) != std::string_view::npos, "uid %u not on its line '%s'",
             *uid, std::string(*line).c_str());
}

void stat(std::string_view s) {
  auto btime = sysinfo::parseStatBtime(s);
  if (!btime) return;
  auto all = lines(s);
  FUZZ_CHECK(std::ranges::any_of(all, [](std::string_view l) { return l.starts_with("btime "); }),
             "a boot time without a btime line");
}

void mounts(std::string_view s) {
  auto table = sysinfo::parseMountTable(s, "fuzz");
  if (!table) return;
  std::size_t nonEmpty = 0;
  for (std::string_view l : lines(s)) nonEmpty += !l.empty();
  FUZZ_CHECK(table->size() <= nonEmpty, "%zu mounts from %zu lines", table->size(), nonEmpty);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      shadow(s);
      break;
    case 1:
      status(s);
      break;
    case 2:
      stat(s);
      break;
    case 3:
      (void)sysinfo::parseUptimeSeconds(s);
      break;
    case 4: {
      // The init process's environment and a cgroup text, split at the first "|".
      const std::size_t bar = std::min(s.find('|'), s.size());
      (void)sysinfo::looksLikeContainer(s.substr(0, bar), s.substr(std::min(bar + 1, s.size())));
      break;
    }
    case 5:
      mounts(s);
      break;
  }
  return 0;
}
