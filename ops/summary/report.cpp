// SPDX-License-Identifier: MIT
#include "ops/summary/report.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <limits>

#include "lib/text/saturating.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::ops::summary {
namespace {

// Every width of the layout counts characters; the box-drawing characters take three bytes.
std::size_t columns(std::string_view s) {
  // Counts the bytes that do not continue a UTF-8 sequence, so "│" (E2 94 82) counts as one
  // column. The paddings are computed from this count; size() would make lines holding multi-byte
  // text come out short.
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Folds ASCII letters by hand, so the result does not depend on the process locale. Bytes outside
// A-Z must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The plain decimal text of num: the exact digits of a whole number, else the shortest
// fixed-point text that reads back as num.
std::string plainText(double num) {
  if (num == std::trunc(num)) {
    // The conversion to uint64_t is defined just for values that fit, hence both bounds. A whole
    // number that is negative or at least 2^64 takes the fmt path below: UINT64_MAX arrives here
    // as the double 2^64 and prints as 18446744073709551616. sumFmtFloat filters out infinities
    // and NaN before calling.
    if (num >= 0 && num < 0x1p64) return fmt::format("{}", static_cast<uint64_t>(num));
    return fmt::format("{:.0f}", num);
  }
  return text::formatFloatFixed(num);
}

// Chains appends to a buffer it holds by reference, so the buffer must outlive the Writer. Nothing
// is cleared or flushed: output lands after whatever the buffer already contains.
class Writer {
 public:
  explicit Writer(fmt::memory_buffer& out) : out_(out) {}

  Writer& operator<<(std::string_view s) {
    out_.append(s);
    return *this;
  }
  Writer& rep(std::string_view s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out_.append(s);
    return *this;
  }
  Writer& blanks(std::size_t n) { return rep(" ", n); }
  // text in width columns, the odd blank on the right.
  Writer& centred(std::string_view text, std::size_t width) {
    // The subtraction is unsigned, so text must not be wider than width; otherwise pad wraps to a
    // huge count. For "Files" in 8 columns pad is 3: one blank goes left and two go right.
    const std::size_t pad = width - columns(text);
    blanks(pad / 2) << text;
    return blanks(pad - pad / 2);
  }

 private:
  fmt::memory_buffer& out_;
};

// The unit tables split this interior into 6 columns for the unit, 1 for the divider and 36 for
// the value, which add up to 43. The literal widths in unitTable, capacity and files depend on it
// and must change together with it.
constexpr std::size_t kCapacityWidth = 43;  // interior of the capacity, files and unit boxes
// The 36 columns of the value cell less one blank on either side.
constexpr std::size_t kValueWidth = 34;     // a unit table's value text
// Matches the first note line: 64 characters plus a blank on either side. A longer sentence needs
// a wider box.
constexpr std::size_t kNoteWidth = 66;
// The sum of kLegendCells (86) plus the six dividers between the seven cells.
constexpr std::size_t kLegendWidth = 92;

constexpr std::string_view kNoteLine1 = "These statistics use the IEC Binary notation for sizes/suffixes,";
constexpr std::string_view kNoteLine2 = "as it is the most accurate for storage/data-at-rest.";
constexpr std::string_view kNoteReference = "https://en.wikipedia.org/wiki/Binary_prefix";

void header(Writer& w, std::string_view now) {
  // The 18 covers the fixed characters between the vertical edges: 16 in " (Last Updated: " and 2
  // in ") ". Rewording the line means adjusting this number.
  const std::size_t n = columns(now) + 18;
  w << "┌";
  w.rep("─", n) << "┐\n";
  w << "│ (Last Updated: " << now << ") │\n";
  w << "└";
  w.rep("─", n) << "┘\n";
}

void note(Writer& w) {
  w << "╭";
  w.rep("┄", kNoteWidth) << "╮\n";
  w << "┊ " << kNoteLine1 << " ┊\n";
  w << "┊   " << kNoteLine2;
  // 3 leading blanks, 52 characters of text and these 11 blanks fill the 66 columns. The count is
  // fixed, so it has to follow any change to kNoteLine2.
  w.blanks(11) << "┊\n";
  w << "┊";
  w.blanks(kNoteWidth) << "┊\n";
  const std::string see = fmt::format(" See {} for details.", kNoteReference);
  w << "┊" << see;
  w.blanks(kNoteWidth - columns(see)) << "┊\n";
  w << "╰";
  w.rep("┄", kNoteWidth) << "╯\n";
}

// One table of a value in every unit, under its title lines.
template <class Format>
Result<void> unitTable(Writer& w, std::initializer_list<std::string_view> titles, Format format) {
  w << "┠";
  w.rep("═", kCapacityWidth) << "┨\n";
  for (std::string_view t : titles) {
    w << "┃";
    w.centred(t, kCapacityWidth) << "┃\n";
  }
  w << "┠";
  w.rep("─", 6) << "┬";
  w.rep("─", 36) << "┨\n";
  w << "┃ Unit │";
  w.blanks(15) << "Value";
  w.blanks(16) << "┃\n";
  for (std::string_view u : summarySfxOrder) {
    const std::string s = format(u);
    // Checked before the row is written, since the padding further down is an unsigned subtraction
    // that would wrap. Values made from a uint64_t take at most 20 characters and fit; a double
    // such as AvgSize can be longer, which makes this failure reachable.
    if (columns(s) > kValueWidth) {
      return fail(fmt::format("value {} does not fit the report's column of {} characters", s, kValueWidth));
    }
    w << "┠";
    w.rep("─", 6) << "┼";
    w.rep("─", 36) << "┨\n";
    w << "┃ " << u;
    // Pads the suffix to four columns, so "B" gets three blanks and the three-letter suffixes get
    // one.
    w.blanks(u == "B" ? 3 : 1) << " │ " << s;
    w.blanks(kValueWidth - columns(s)) << " ┃\n";
  }
  w << "┠";
  w.rep("═", 6) << "╧";
  w.rep("═", 36) << "┨\n";
  return {};
}

// Captures v by value, so the returned callable stays valid after this function has returned.
auto uintIn(uint64_t v) {
  return [v](std::string_view sfx) { return sumFmtUint(v, sfx); };
}

// The cells of a figure that the storage does not give (DiskUsage::Known): the reason in the
// bytes row, a dash in the others, so no placeholder passes for a measurement.
constexpr std::string_view kNotReported = "not reported by the storage";
std::string notReported(std::string_view sfx) { return std::string(sfx == "B" ? kNotReported : "-"); }

Result<void> capacity(Writer& w, const summaryData& d) {
  w << "┏";
  w.rep("━", kCapacityWidth) << "┓\n";
  // The title is laid out for a five-character percentage such as "55.50": 32 characters before it
  // and 6 after it make 43. "5.50" pulls the right edge in by one column and "100.00" pushes it
  // out by one.
  if (d.Usage.Known) {
    w << "┃    Current Capacity and Usage (" << sumFmtPct(d.Usage.UsedPercent, 2) << "%)    ┃\n";
  } else {
    w << "┃";
    w.centred("Current Capacity and Usage (not known)", kCapacityWidth) << "┃\n";
  }
  w << "┣";
  w.rep("━", kCapacityWidth) << "┫\n";
  if (d.Usage.Known) {
    if (auto r = unitTable(w, {"Total Capacity"}, uintIn(d.Usage.Total)); !r) return r;
  } else if (auto r = unitTable(w, {"Total Capacity"}, notReported); !r) {
    return r;
  }
  // Printed whether or not Usage is known, because TotalSize comes from the walk of the tree and
  // not from the filesystem's figures.
  if (auto r = unitTable(w, {"Total Used", "(Block-Level)"}, uintIn(d.TotalSize)); !r) return r;
  if (d.Usage.Known) {
    if (auto r = unitTable(w, {"Total Free Space Remaining"}, uintIn(d.Usage.Free)); !r) return r;
  } else if (auto r = unitTable(w, {"Total Free Space Remaining"}, notReported); !r) {
    return r;
  }
  w << "┗";
  w.rep("━", kCapacityWidth) << "┛\n";
  return {};
}

// "┃ Total ┃ " and the number centred in the k columns left for it.
void totalLine(Writer& w, std::string_view number, std::size_t k) {
  w << "┃ Total ┃ ";
  w.blanks(k / 2) << number;
  w.blanks(k - k / 2) << " ┃\n";
}

void directories(Writer& w, uint64_t numDirs) {
  const std::string n = fmt::format("{}", numDirs);
  // A fixed box up to twelve digits; from thirteen on the box follows the number.
  const std::size_t width = n.size() <= 12 ? 27 : n.size() + 12;
  w << "┏";
  w.rep("━", width) << "┓\n";
  w << "┃ ";
  w.centred("Directories", width - 2) << " ┃\n";
  w << "┣";
  w.rep("━", 7) << "┳";
  w.rep("━", width - 8) << "┫\n";
  // The line spends 10 columns of the interior outside the number and its padding: 9 before the
  // centred part and 1 after it. With one digit, 27 - 1 - 10 leaves 16 blanks, 8 on each side;
  // with 13 digits the width is 25 and 2 blanks remain.
  totalLine(w, n, width - n.size() - 10);
  w << "┗";
  w.rep("━", 7) << "┻";
  w.rep("━", width - 8) << "┛\n";
}

Result<void> files(Writer& w, const summaryData& d) {
  const std::string n = fmt::format("{}", d.NumFiles);
  w << "┏";
  w.rep("━", kCapacityWidth) << "┓\n";
  w << "┃";
  w.blanks(18) << "Files";
  w.blanks(20) << "┃\n";
  w << "┣";
  w.rep("━", 7) << "┳";
  w.rep("━", 35) << "┫\n";
  // 33 is the interior of 43 less the same 10 fixed columns. A uint64_t has at most 20 digits, so
  // the subtraction cannot wrap.
  totalLine(w, n, 33 - n.size());
  w << "┣";
  w.rep("━", 7) << "┻";
  w.rep("━", 35) << "┫\n";
  // Both come from the filesystem's used blocks.
  if (!d.Usage.Known) {
    if (auto r = unitTable(w, {"Total Size/Usage"}, notReported); !r) return r;
    if (auto r = unitTable(w, {"Average", "File Size"}, notReported); !r) return r;
  } else {
    if (auto r = unitTable(w, {"Total Size/Usage"}, uintIn(d.Usage.Used)); !r) return r;
    auto avg = [v = d.AvgSize](std::string_view sfx) { return sumFmtFloat(v, sfx); };
    if (auto r = unitTable(w, {"Average", "File Size"}, avg); !r) return r;
  }
  w << "┗";
  w.rep("━", kCapacityWidth) << "┛\n";
  return {};
}

// Column widths, paired by index with the cells of kLegendRows. The widest data cell,
// "1,099,511,627,776", takes 17 of its 19 columns.
constexpr std::array<std::size_t, 7> kLegendCells = {8, 11, 19, 15, 11, 11, 11};
constexpr std::array<std::array<std::string_view, 7>, 6> kLegendRows = {{
    {"Suffix", "Name", "Bytes", "Kibibytes", "Mebibytes", "Gibibytes", "Tebibytes"},
    {"B", "Bytes", "1", "-", "-", "-", "-"},
    {"KiB", "Kibibytes", "1,024", "1", "-", "-", "-"},
    {"MiB", "Mebibytes", "1,048,576", "1,024", "1", "-", "-"},
    {"GiB", "Gibibytes", "1,073,741,824", "1,048,576", "1,024", "1", "-"},
    {"TiB", "Tebibytes", "1,099,511,627,776", "1,073,741,824", "1,048,576", "1,024", "1"},
}};

void legendRule(Writer& w, std::string_view left, std::string_view line, std::string_view joint,
                std::string_view right) {
  w << left;
  for (std::size_t i = 0; i < kLegendCells.size(); ++i) {
    if (i > 0) w << joint;
    w.rep(line, kLegendCells[i]);
  }
  w << right << "\n";
}

void legend(Writer& w) {
  w << "┏";
  w.rep("━", kLegendWidth) << "┓\n";
  for (std::string_view t : {"Suffix Legend", "and", "Conversion Table"}) {
    w << "┃";
    w.centred(t, kLegendWidth) << "┃\n";
  }
  legendRule(w, "┣", "━", "┯", "┫");
  for (std::size_t r = 0; r < kLegendRows.size(); ++r) {
    if (r > 0) legendRule(w, "┠", "─", "┼", "┨");
    w << "┃";
    for (std::size_t c = 0; c < kLegendCells.size(); ++c) {
      if (c > 0) w << "│";
      const std::string_view cell = kLegendRows[r][c];
      if (r > 0 && c == 0) {
        w << "   " << cell;  // the data rows' suffixes line up instead of centring
        w.blanks(kLegendCells[c] - 3 - columns(cell));
      } else {
        w.centred(cell, kLegendCells[c]);
      }
    }
    w << "┃\n";
  }
  w << "┗";
  w.rep("━", kLegendWidth) << "┛\n";
}

// The cells of one row of the accounts' table, as they are written.
struct AccountCells {
  std::string name, files, bytes, newest, age;
};

// An account's row: its newest file's time in UTC and how long before now that was, "-" for
// both without one.
AccountCells cellsOf(const accountUsage& a, const text::Time& now) {
  // The name is escaped here, before renderAccountTable measures the cells, so widths are computed
  // on the text that is printed.
  AccountCells c{text::escapeControls(a.name), fmt::format("{}", a.files), fmt::format("{}", a.bytes), "-",
                 "-"};
  if (a.newest) {
    const std::time_t t = a.newest->sec;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // std::tm counts years from 1900 and months from 0, hence the two additions.
    c.newest = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Borrows a second when the nanoseconds of now are the smaller ones, so the age is rounded
    // down: from 98.7 to 100.2 gives 100 - 98 - 1 = 1 second. A file time later than now gives 0
    // instead of a negative age.
    const int64_t ago = std::max<int64_t>(0, now.sec - a.newest->sec - (now.nsec < a.newest->nsec ? 1 : 0));
    c.age = text::formatDuration(std::chrono::seconds(ago));
  }
  return c;
}

}  // namespace

void renderAccountTable(const std::vector<accountUsage>& accounts, std::string_view newestTitle,
                        const text::Time& now, fmt::memory_buffer& out) {
  Writer w(out);
  // Sorts pointers, which leaves the caller's vector in its own order and copies no accounts. They
  // stay valid because accounts is not changed during the call.
  std::vector<const accountUsage*> rows;
  for (const auto& a : accounts) rows.push_back(&a);
  std::sort(rows.begin(), rows.end(), [](const accountUsage* a, const accountUsage* b) {
    return a->bytes != b->bytes ? a->bytes > b->bytes : a->name < b->name;
  });
  using Cells = AccountCells;
  std::vector<Cells> cells;
  uint64_t files = 0, bytes = 0;
  for (const accountUsage* a : rows) {
    files += a->files;
    text::addTo(bytes, a->bytes);
    cells.push_back(cellsOf(*a, now));
  }
  const Cells head{"Account", "Files", "Bytes", std::string(newestTitle), "Age"};
  const Cells total{fmt::format("Total ({} accounts)", rows.size()), fmt::format("{}", files),
                    fmt::format("{}", bytes), "", ""};
  std::array<std::size_t, 5> width{};
  // Cells are formatted first and measured second: the first edge already needs the final widths,
  // so no row can be written until the heading, total and account rows have all been through here.
  auto widen = [&](const Cells& c) {
    const std::array<std::string_view, 5> v{c.name, c.files, c.bytes, c.newest, c.age};
    for (std::size_t i = 0; i < v.size(); ++i) width[i] = std::max(width[i], columns(v[i]));
  };
  widen(head);
  widen(total);
  for (const auto& c : cells) widen(c);
  std::size_t inner = 0;
  // Adds the blank on either side of a cell; the dividers between the five columns are added after
  // the loop. The heading alone makes the box wide enough for the centred "Accounts", even with no
  // accounts.
  for (std::size_t x : width) inner += x + 2;
  inner += width.size() - 1;
  auto rule = [&](std::string_view left, std::string_view line, std::string_view joint,
                  std::string_view right) {
    w << left;
    for (std::size_t i = 0; i < width.size(); ++i) {
      if (i > 0) w << joint;
      w.rep(line, width[i] + 2);
    }
    w << right << "\n";
  };
  // Names and times left-aligned, numbers right-aligned.
  auto row = [&](const Cells& c) {
    const std::array<std::string_view, 5> v{c.name, c.files, c.bytes, c.newest, c.age};
    w << "┃";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) w << "│";
      const std::size_t pad = width[i] - columns(v[i]);
      // Files, Bytes and Age, by their index in v. The heading and total rows go through the same
      // lambda and so share this alignment.
      const bool right = i == 1 || i == 2 || i == 4;
      w << " ";
      if (right) w.blanks(pad);
      w << v[i];
      if (!right) w.blanks(pad);
      w << " ";
    }
    w << "┃\n";
  };
  w << "\n┏";
  w.rep("━", inner) << "┓\n";
  w << "┃";
  w.centred("Accounts", inner) << "┃\n";
  rule("┣", "━", "┯", "┫");
  row(head);
  for (const auto& c : cells) {
    rule("┠", "─", "┼", "┨");
    row(c);
  }
  rule("┣", "━", "┿", "┫");
  row(total);
  rule("┗", "━", "┷", "┛");
}

std::string sumFmtFloat(double num, std::string_view sfx) {
  if (!std::isfinite(num)) return text::formatFloat(num);
  std::size_t exp = 0;
  // Starts at 1 because exp 0 already stands for bytes, which is also where an unknown suffix ends
  // up.
  for (std::size_t i = 1; i < summarySfxOrder.size(); ++i) {
    if (equalFold(sfx, summarySfxOrder[i])) exp = i;
  }
  std::string plain = plainText(num);
  if (exp == 0) return plain;
  const double scaled = num / std::pow(1024.0, static_cast<double>(exp));
  // Whole results leave before the cut below, so their ".0" survives: 2048 in KiB gives "2.0", and
  // 0 gives "0.0".
  if (scaled == std::trunc(scaled)) return fmt::format("{:.1f}", scaled);
  std::string s = text::formatFloatFixed(scaled);
  // The plain number's length is the limit. 3145729 in MiB is 3.00000095..., and the seven
  // characters of "3145729" cut it to "3.00000". Shorter text is left as it is: 1536 in KiB stays
  // "1.5".
  if (s.size() > plain.size()) s.resize(plain.size());
  return s;
}

std::string sumFmtUint(uint64_t num, std::string_view sfx) {
  return sumFmtFloat(static_cast<double>(num), sfx);
}

std::string sumFmtPct(double pct, unsigned precision) {
  if (!std::isfinite(pct)) return text::formatFloat(pct);
  return fmt::format("{:.{}f}", pct, precision);
}

Result<void> renderSummary(const summaryData& d, const text::Time& now, fmt::memory_buffer& out) {
  Writer w(out);
  header(w, text::formatTime(now));
  w << "\n";
  note(w);
  w << "\n";
  // capacity and files can fail on a value that is too wide, and the boxes already written then
  // stay in out. A caller should use the buffer only after success.
  if (auto r = capacity(w, d); !r) return r;
  w << "\n";
  directories(w, d.NumDirs);
  w << "\n";
  if (auto r = files(w, d); !r) return r;
  w << "\n";
  legend(w);
  return {};
}

}  // namespace crate_warden::ops::summary
