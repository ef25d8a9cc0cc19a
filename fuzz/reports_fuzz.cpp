// SPDX-License-Identifier: MIT
// The report writers fed records built from the input: the cull report must stay JSON that
// lists exactly the given paths (invalid UTF-8 as U+FFFD), the storage summary must keep its
// box layout, and the permissions report its line layout. The first byte chooses the writer.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "lib/fsutils/fs_attrs.hpp"
#include "lib/paths/fs_search.hpp"
#include "lib/text/text.hpp"
#include "ops/cull/report.hpp"
#include "ops/permissions/report.hpp"
#include "ops/summary/report.hpp"

using namespace crate_warden;
using crate_warden::fuzz::codePoints;
using crate_warden::fuzz::replaceInvalidUtf8;

namespace {

// A path of a backup tree: mostly ordinary names, sometimes anything at all.
std::string path(FuzzedDataProvider& in) {
  // The last piece tests the surrogate rule: utf8Sequence refuses ED before A0, then each of the
  // two stray continuation bytes, so replaceInvalidUtf8 turns it into three U+FFFD.
  static constexpr std::string_view kParts[] = {"/data/brindlecove/chroot",
                                                "/home/alice_sqlbackup",
                                                "/shop",
                                                "/crm_2026-10-16.7z",
                                                "/x.bak",
                                                "/\xff\xfe",
                                                "/caf\xc3\xa9",
                                                "/a\nb",
                                                "/<&>",
                                                "/\"q\\",
                                                "/\xe2\x80\xa8",
                                                "/\xed\xa0\x80"};
  std::string p;
  const int n = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < n; ++i) {
    if (in.ConsumeBool()) {
      p += kParts[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kParts) - 1)];
    } else {
      // The slash is added even when the random string comes out empty, so a path always begins
      // with "/" and is never empty.
      p += "/" + in.ConsumeRandomLengthString(16);
    }
  }
  return p;
}

// Seconds stay within FileTime's own limits and the nanoseconds below one second.
paths::FileTime fileTime(FuzzedDataProvider& in) {
  return paths::FileTime(in.ConsumeIntegralInRange(paths::FileTime::kMinSec, paths::FileTime::kMaxSec),
                         in.ConsumeIntegralInRange<uint32_t>(0, 999'999'999));
}

text::Time clockTime(FuzzedDataProvider& in) {
  text::Time t = fileTime(in).time();
  // Half of the inputs carry a mono value, so formatTime is met with and without one.
  if (in.ConsumeBool()) t.mono = in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 62);
  return t;
}

// Three kinds of value: a plain percentage, a quotient that can be very large (the divisor starts
// at 1, never 0), and raw bits, which also give NaN, infinities and negative numbers.
double anyDouble(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return in.ConsumeFloatingPointInRange(0.0, 100.0);
    case 1:
      return static_cast<double>(in.ConsumeIntegral<uint64_t>()) / in.ConsumeIntegralInRange(1, 100000);
    default:
      return std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());
  }
}

// ---- cull report -------------------------------------------------------------------------

std::shared_ptr<const RE2> pattern(FuzzedDataProvider& in) {
  // A null pointer stands for a criterion that is not set. A text that RE2 cannot compile ends the
  // same way below, so callers only ever hold a usable pattern.
  if (in.ConsumeBool()) return nullptr;
  RE2::Options o;
  // Most random texts are poor patterns, and RE2 would otherwise log each failed compilation.
  o.set_log_errors(false);
  auto re = std::make_shared<const RE2>(in.ConsumeRandomLengthString(24), o);
  return re->ok() ? re : nullptr;
}

// Renders the report, parses it back and compares each member with what the text formatters give
// for the same record. This checks that values land in the right member, not the formatters
// themselves.
void cullReport(FuzzedDataProvider& in) {
  paths::FsSearchCriteria c;
  c.Root = path(in);
  c.BasePtrn = pattern(in);
  c.PathPtrn = pattern(in);
  c.FollowSymlinks = in.ConsumeBool();
  c.Age = text::Duration(in.ConsumeIntegral<int64_t>());
  c.Now = clockTime(in);

  // Hits come sorted by path and unique; two names that differ only in invalid bytes would
  // give one key, so only one of them is kept.
  std::map<std::string, paths::FsSearchResult> byPath;
  std::set<std::string> keys;
  const int n = in.ConsumeIntegralInRange(0, 24);
  // Once the input is used up the provider returns only minimum values, so each further round
  // would build the path "/" again.
  for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    paths::FsSearchResult r;
    std::string p = path(in);
    r.Path = p;
    r.Mode = in.ConsumeIntegral<uint32_t>();
    // Set on every hit, so that the checks below can expect a mode and times in each entry.
    r.HasInfo = r.HasTimes = true;
    r.Times.atime = fileTime(in);
    r.Times.mtime = fileTime(in);
    r.Times.ctime = fileTime(in);
    r.Times.btime = fileTime(in);
    r.Times.hasChangeTime = in.ConsumeBool();
    r.Times.hasBirthTime = in.ConsumeBool();
    // Equal paths have equal cleaned texts, so the set refuses exact duplicates as well and
    // emplace always inserts.
    if (keys.insert(replaceInvalidUtf8(p)).second) byPath.emplace(std::move(p), std::move(r));
  }
  std::vector<paths::FsSearchResult> hits;
  for (auto& [p, r] : byPath) hits.push_back(std::move(r));

  fmt::memory_buffer buf;
  auto ok = ops::cull::renderCullReport(buf, c, hits);
  FUZZ_CHECK(ok, "render failed: %s", ok.error().text().c_str());
  const std::string doc = fmt::to_string(buf);
  // The ordered type keeps the members as the document lists them, which the walk over hits below
  // relies on. Sorting by key could differ: a raw FF byte sorts after F0, but its replacement
  // begins with EF and sorts before it.
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(doc);
  } catch (const nlohmann::json::exception& e) {
    FUZZ_CHECK(false, "not JSON (%s):\n%s", e.what(), doc.c_str());
  }
  // at() throws on a missing member. Nothing catches that here, so it ends the run just as a
  // failed check does.
  const auto& m = j.at("matcher");
  FUZZ_CHECK(m.at("root") == replaceInvalidUtf8(c.Root), "root member");
  FUZZ_CHECK(m.at("age") == text::formatDuration(*c.Age), "age member");
  FUZZ_CHECK(m.at("now") == text::formatTime(*c.Now), "now member");
  FUZZ_CHECK(m.at("follow_symlinks") == c.FollowSymlinks, "follow_symlinks member");
  FUZZ_CHECK(c.BasePtrn ? m.at("base_ptrn") == replaceInvalidUtf8(c.BasePtrn->pattern())
                        : m.at("base_ptrn").is_null(),
             "base_ptrn member");
  FUZZ_CHECK(c.PathPtrn ? m.at("path_ptrn") == replaceInvalidUtf8(c.PathPtrn->pattern())
                        : m.at("path_ptrn").is_null(),
             "path_ptrn member");
  FUZZ_CHECK(j.at("summary").at("total_pruned") == hits.size(), "total_pruned");
  const auto& pruned = j.at("pruned");
  // Without hits the member must be null, not an empty object.
  if (hits.empty()) {
    FUZZ_CHECK(pruned.is_null(), "pruned is not null without hits");
    return;
  }
  // The size is compared before the loop, so i cannot run past hits. A key written twice would
  // also show here, as the parsed object holds it once.
  FUZZ_CHECK(pruned.is_object() && pruned.size() == hits.size(), "%zu entries for %zu hits", pruned.size(),
             hits.size());
  std::size_t i = 0;
  for (const auto& [key, e] : pruned.items()) {
    // i is advanced here already, so the message of the next check counts entries from 1.
    const paths::FsSearchResult& r = hits[i++];
    FUZZ_CHECK(key == replaceInvalidUtf8(r.Path), "entry %zu is '%s'", i, key.c_str());
    FUZZ_CHECK(e.at("mode") == r.Mode && e.at("mode_str") == text::formatMode(r.Mode), "mode of '%s'",
               key.c_str());
    const auto& t = e.at("times");
    FUZZ_CHECK(t.at("accessed") == text::formatTime(r.Times.atime.time()), "accessed of '%s'", key.c_str());
    FUZZ_CHECK(t.at("modified") == text::formatTime(r.Times.mtime.time()), "modified of '%s'", key.c_str());
    // ctime and btime are filled even when their flags are off, so a writer that ignored a flag
    // would print a time where null is expected.
    FUZZ_CHECK(r.Times.hasChangeTime ? t.at("changed") == text::formatTime(r.Times.ctime.time())
                                     : t.at("changed").is_null(),
               "changed of '%s'", key.c_str());
    FUZZ_CHECK(r.Times.hasBirthTime ? t.at("created") == text::formatTime(r.Times.btime.time())
                                    : t.at("created").is_null(),
               "created of '%s'", key.c_str());
  }
}

// ---- storage summary ---------------------------------------------------------------------

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    // s must end with a line feed. Without one, find returns npos, npos + 1 is 0, nothing is
    // removed and the loop never ends; summary checks the ending before it calls this.
    s.remove_prefix(nl + 1);
  }
  return out;
}

// The first and last character of a line (each one code point).
std::string_view firstChar(std::string_view l) { return l.substr(0, fuzz::utf8Sequence(l)); }
std::string_view lastChar(std::string_view l) {
  // l must not be empty, or the index wraps around. The loop steps back over continuation bytes:
  // for a line ending in "│" (E2 94 82) it goes from 82 past 94 and stops at E2.
  std::size_t i = l.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(l[i]) & 0xC0) == 0x80) --i;
  return l.substr(i);
}

struct Frame {
  std::string_view topLeft, horizontal, topRight, bottomLeft, bottomRight;
  std::vector<std::string_view> left, right;  // what the other lines begin and end with
};

// The figures are drawn independently, so Used may exceed Total; only the layout and the presence
// of the values are checked, not whether they make sense together.
void summary(FuzzedDataProvider& in) {
  ops::summary::summaryData d;
  d.Usage.Total = in.ConsumeIntegral<uint64_t>();
  d.Usage.Free = in.ConsumeIntegral<uint64_t>();
  d.Usage.Used = in.ConsumeIntegral<uint64_t>();
  d.Usage.UsedPercent = anyDouble(in);
  // The random shift makes short counts as common as long ones: a shift of 0 keeps all 64 bits, a
  // shift of 63 leaves 0 or 1.
  d.NumFiles = in.ConsumeIntegral<uint64_t>() >> in.ConsumeIntegralInRange(0, 63);
  d.NumDirs = in.ConsumeIntegral<uint64_t>() >> in.ConsumeIntegralInRange(0, 63);
  d.TotalSize = in.ConsumeIntegral<uint64_t>();
  // The quotient is used only with a nonzero file count; otherwise the average is any double, NaN
  // included.
  d.AvgSize = in.ConsumeBool() && d.NumFiles != 0
                  ? static_cast<double>(d.Usage.Used) / static_cast<double>(d.NumFiles)
                  : anyDouble(in);
  const text::Time now = clockTime(in);

  fmt::memory_buffer buf;
  auto ok = ops::summary::renderSummary(d, now, buf);
  if (!ok) {
    // Only a value wider than its 34 columns may stop the rendering.
    bool tooWide = false;
    // Each value is tried with every suffix, and one text over the limit excuses the failure.
    // NumDirs and NumFiles are not tried, as a 64-bit count has at most 20 digits.
    for (std::string_view u : ops::summary::summarySfxOrder) {
      for (const std::string& s : {ops::summary::sumFmtUint(d.Usage.Total, u), ops::summary::sumFmtUint(d.TotalSize, u),
                                   ops::summary::sumFmtUint(d.Usage.Free, u), ops::summary::sumFmtUint(d.Usage.Used, u),
                                   ops::summary::sumFmtFloat(d.AvgSize, u)})
        tooWide = tooWide || codePoints(s) > 34;
    }
    FUZZ_CHECK(tooWide, "render failed with every value fitting: %s", ok.error().text().c_str());
    return;
  }
  const std::string doc = fmt::to_string(buf);
  FUZZ_CHECK(doc.ends_with("\n") && !doc.ends_with("\n\n"), "the report does not end with one line feed");

  // Starts with one open block, so back() is valid from the first line. An empty line closes a
  // block and may not follow another or open the report, so every block ends up with at least one
  // line and no line in it is empty.
  std::vector<std::vector<std::string_view>> blocks(1);
  for (std::string_view l : splitLines(doc)) {
    if (l.empty()) {
      FUZZ_CHECK(!blocks.back().empty(), "two empty lines in a row");
      blocks.emplace_back();
    } else {
      blocks.back().push_back(l);
    }
  }
  // frames below has six entries and is indexed by block number, so the count must hold before the
  // loop.
  FUZZ_CHECK(blocks.size() == 6, "%zu blocks", blocks.size());

  const Frame light{"┌", "─", "┐", "└", "┘", {"│"}, {"│"}};
  const Frame dashed{"╭", "┄", "╮", "╰", "╯", {"┊"}, {"┊"}};
  const Frame heavy{"┏", "━", "┓", "┗", "┛", {"┃", "┣", "┠"}, {"┃", "┫", "┨"}};
  const Frame* frames[] = {&light, &dashed, &heavy, &heavy, &heavy, &heavy};

  const std::string pct = ops::summary::sumFmtPct(d.Usage.UsedPercent, 2);
  // For NaN and infinities the text itself is not prescribed; it only has to appear in the title,
  // which is checked further down.
  if (std::isfinite(d.Usage.UsedPercent))
    FUZZ_CHECK(pct == fmt::format("{:.2f}", d.Usage.UsedPercent), "percentage %s", pct.c_str());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto& lines = blocks[b];
    const Frame& f = *frames[b];
    FUZZ_CHECK(lines.size() >= 3, "block %zu has %zu lines", b, lines.size());
    // Widths are counted in code points, since a frame character takes three bytes.
    const std::size_t width = codePoints(lines.front());
    std::string top(f.topLeft);
    // Starts at 2 because the corners take two of the columns: a width of 5 needs three
    // horizontals.
    for (std::size_t i = 2; i < width; ++i) top += f.horizontal;
    top += f.topRight;
    FUZZ_CHECK(lines.front() == top, "top of block %zu: %s", b, std::string(lines.front()).c_str());
    FUZZ_CHECK(firstChar(lines.back()) == f.bottomLeft && lastChar(lines.back()) == f.bottomRight,
               "bottom of block %zu: %s", b, std::string(lines.back()).c_str());
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string line(lines[i]);
      std::size_t expected = width;
      // The capacity title is one of the box's width only with a five-character percentage.
      if (b == 2 && i == 1) expected = width + codePoints(pct) - 5;
      FUZZ_CHECK(codePoints(line) == expected, "line %zu of block %zu is %zu wide, not %zu: %s", i, b,
                 codePoints(line), expected, line.c_str());
      // The last line has its width checked like the others, but its ends are corners, compared
      // above, and not side characters.
      if (i + 1 == lines.size()) continue;
      FUZZ_CHECK(std::ranges::count(f.left, firstChar(line)) == 1 &&
                     std::ranges::count(f.right, lastChar(line)) == 1,
                 "frame of line %zu of block %zu: %s", i, b, line.c_str());
    }
  }
  const auto hasLine = [](const std::vector<std::string_view>& lines, const std::string& s) {
    return std::ranges::any_of(lines,
                               [&](std::string_view l) { return l.find(s) != std::string_view::npos; });
  };
  FUZZ_CHECK(hasLine(blocks[0], text::formatTime(now)), "time missing from the header");
  FUZZ_CHECK(hasLine(blocks[2], "Usage (" + pct + "%)"), "percentage missing");
  // The spaces around the number keep a count of 12 from being found inside 112 or 120.
  FUZZ_CHECK(hasLine(blocks[3], fmt::format(" {} ", d.NumDirs)), "directory count missing");
  FUZZ_CHECK(hasLine(blocks[4], fmt::format(" {} ", d.NumFiles)), "file count missing");
}

// ---- permissions report ------------------------------------------------------------------

void permsReport(FuzzedDataProvider& in) {
  internal::Perms opts;
  if (in.ConsumeBool()) opts.MinAge = text::Duration(in.ConsumeIntegral<int64_t>());
  std::vector<std::string> pathText;
  std::vector<ops::permissions::PermsResult> results;
  const int n = in.ConsumeIntegralInRange(0, 16);
  for (int i = 0; i < n; ++i) pathText.push_back(path(in));
  // The report must list the entries in the order given. Equal paths stay in, unlike in
  // cullReport, and each needs its own entry.
  std::ranges::sort(pathText);
  for (const std::string& p : pathText) {
    ops::permissions::PermsResult r;
    r.Path = p;
    r.IsDir = in.ConsumeBool();
    r.SupportsAttrs = in.ConsumeBool();
    r.CurrentUid = in.ConsumeIntegral<int64_t>();
    r.CurrentGid = in.ConsumeIntegral<int64_t>();
    r.TargetUid = in.ConsumeIntegral<int64_t>();
    r.TargetGid = in.ConsumeIntegral<int64_t>();
    r.CurrentMode = in.ConsumeIntegral<uint32_t>();
    r.TargetMode = in.ConsumeIntegral<uint32_t>();
    r.CurrentFlags = in.ConsumeIntegral<uint32_t>();
    r.TargetFlags = in.ConsumeIntegral<uint32_t>();
    // Every record counts as a mismatch, even when its current and target values happen to agree,
    // so the writer has to print whatever it is handed.
    r.ModeMismatch = true;
    results.push_back(r);
  }
  std::vector<const ops::permissions::PermsResult*> mismatched;
  // The pointers are taken only now that results is complete, as a push_back could move its
  // elements.
  for (const auto& r : results) mismatched.push_back(&r);
  // At least the number of mismatches, so the subtraction for the paths that are OK cannot wrap;
  // with 3 mismatches added to 7 the head says 7 of 10.
  const uint64_t total = mismatched.size() + in.ConsumeIntegral<uint32_t>();

  fmt::memory_buffer buf;
  ops::permissions::renderPermsReport(buf, opts, total, mismatched);
  const std::string doc = fmt::to_string(buf);
  const std::string older = opts.MinAge ? " older than " + text::formatDuration(*opts.MinAge) : "";
  if (mismatched.empty()) {
    FUZZ_CHECK(doc == fmt::format("\n{} total paths{} are OK.\n", total, older), "%s", doc.c_str());
    return;
  }
  const std::string head =
      fmt::format("\n{} paths of {} total paths{} are OK.\nThe following {} paths are mismatched:\n\n\n",
                  total - mismatched.size(), total, older, mismatched.size());
  FUZZ_CHECK(doc.starts_with(head), "head of the report: %s", doc.c_str());
  // Each path, as shown (a line feed cannot start a new line), with its two states.
  std::string_view rest = std::string_view(doc).substr(head.size());
  for (const auto* r : mismatched) {
    const std::string first =
        fmt::format("{} {}:\n\t(", r->IsDir ? "Directory" : "File", text::displayPath(r->Path));
    FUZZ_CHECK(rest.starts_with(first), "entry of '%s'", std::string(r->Path).c_str());
    // The path is consumed before the end of the entry is searched for, so a path that itself
    // holds ")!" cannot cut the entry short.
    rest.remove_prefix(first.size());
    const std::size_t end = rest.find(")!\n");
    FUZZ_CHECK(end != std::string_view::npos, "entry of '%s' does not end", std::string(r->Path).c_str());
    const std::string states(rest.substr(0, end));
    rest.remove_prefix(end + 3);
    // Builds the expected text of one side. Without attribute support a null pointer is passed
    // instead of the decoded flags, and the text must still be 22 characters long.
    auto state = [](int64_t uid, int64_t gid, uint32_t mode, bool attrs, uint32_t flags) {
      fsutils::FsAttrs a = fsutils::fromWord(flags);
      const std::string f = fsutils::String(attrs ? &a : nullptr);
      FUZZ_CHECK(f.size() == 22, "flag text '%s'", f.c_str());
      return fmt::format("{}:{}, {}/{} ({}), {}", uid, gid, mode, text::formatOctal(mode),
                         text::formatMode(mode), f);
    };
    // SupportsAttrs applies to both sides, so the flags are decoded for both or for neither.
    const std::string want =
        state(r->CurrentUid, r->CurrentGid, r->CurrentMode, r->SupportsAttrs, r->CurrentFlags) +
        ") does not match (" +
        state(r->TargetUid, r->TargetGid, r->TargetMode, r->SupportsAttrs, r->TargetFlags);
    FUZZ_CHECK(states == want, "states of '%s': %s", std::string(r->Path).c_str(), states.c_str());
  }
  // Each entry was removed as it matched, so anything left is output that belongs to no record.
  FUZZ_CHECK(rest.empty(), "text after the last entry");
}

}  // namespace

// Runs once before the first input, so every time text of the run uses the same zone whatever the
// environment says.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving time and an abbreviation, for the time texts.
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // FuzzedDataProvider takes integers from the end of the data and strings from the front, so it
  // is the last byte, modulo 3, that picks the writer. Empty input gives 0, the cull report.
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      cullReport(in);
      break;
    case 1:
      summary(in);
      break;
    case 2:
      permsReport(in);
      break;
  }
  return 0;
}
