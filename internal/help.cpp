// SPDX-License-Identifier: MIT
#include "internal/help.hpp"

#include <algorithm>

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace crate_warden::internal {
namespace {

// Descriptions never get narrower than this, however narrow the terminal.
constexpr std::size_t kMinTextWidth = 20;

// Greedy word wrap on blanks; a word longer than the width stands alone on its line.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  // The <= lets an empty text go round once with an empty word. The loop ends because start moves
  // past the size after the last word.
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    // The 1 is the blank between the words. With width 4, "ab cd" needs 2 + 1 + 2 = 5 columns and
    // breaks; with width 5 it stays on one line. An empty line takes any word, however long.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      // A moved-from string has no specified content, so it is emptied before reuse.
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    start = end + 1;
  }
  // Pushed even when empty, so the result has at least one line and renderColumns may call
  // front().
  lines.push_back(std::move(line));
  return lines;
}

// Two columns: the left texts padded to the widest, then the right texts wrapped beside them.
struct Row {
  std::string left;
  std::string right;
};

void renderColumns(std::string& out, const std::vector<Row>& rows, std::size_t leftWidth, int width) {
  // Two blanks before the left column and two after it.
  std::size_t indent = 2 + leftWidth + 2;
  std::size_t textWidth = kMinTextWidth;
  // Testing for a positive width first keeps a negative one from turning into a huge unsigned
  // number. With width 80 and a left column of 30, the indent is 34 and the text gets 46 columns;
  // with width 50 it gets the minimum of 20.
  if (width > 0 && static_cast<std::size_t>(width) > indent + kMinTextWidth) textWidth = width - indent;
  for (const auto& row : rows) {
    auto lines = wrap(row.right, textWidth);
    out += fmt::format("\n  {:<{}}  {}", row.left, leftWidth, lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) out += fmt::format("\n{:{}}{}", "", indent, lines[i]);
  }
}

Row optionRow(const OptionInfo& info, bool takesValue) {
  // Four blanks take the place of "-x, ", so long names line up whether or not there is a short
  // one.
  std::string left = info.shortName ? fmt::format("-{}, ", info.shortName) : std::string(4, ' ');
  left += fmt::format("--{}", info.longName);
  if (takesValue) left += '=';
  if (!info.choices.empty()) left += fmt::format("[{}]", fmt::join(info.choices, "|"));
  std::string envPart = info.env.empty() ? "" : fmt::format(" [${}]", info.env);
  // The default appears as it is written in the table, without being converted and printed again.
  std::string right = info.def ? fmt::format("{} (default: {}){}", info.help, *info.def, envPart)
                               : fmt::format("{}{}", info.help, envPart);
  return {std::move(left), std::move(right)};
}

std::vector<Row> optionRows(const ConstGroup& g) {
  std::vector<Row> rows;
  for (const auto& f : g.fields) rows.push_back(optionRow(*f.info, f.takesValue()));
  return rows;
}

}  // namespace

const OptionInfo& helpOption() {
  static const OptionInfo info{"Help", 'h', "help", "", std::nullopt, "", "Show this help message"};
  return info;
}

std::string joinOr(const std::vector<std::string_view>& words) {
  // Handles zero and one word first, because end() - 1 below needs at least one element.
  if (words.size() <= 1) return words.empty() ? "" : std::string(words.front());
  return fmt::format("{} or {}", fmt::join(words.begin(), words.end() - 1, ", "), words.back());
}

std::string helpText(Subcommands commands, const Subcommand* chosen, std::string_view programName,
                     int width) {
  // Only the storage types of this record matter, as they decide which options take a value. The
  // defaults shown come from the table rows.
  static const Args initial{};
  std::string out = fmt::format("Usage:\n  {} [OPTIONS]", programName);
  out += chosen ? fmt::format(" {0} [{0}-OPTIONS]", chosen->name) : std::string(" <command>");
  out += '\n';

  struct Section {
    std::string heading;
    std::vector<Row> rows;
  };
  std::vector<Section> sections{
      {"Application Options:", optionRows(fieldsOf(static_cast<const Common&>(initial)))},
      {"Help Options:", {optionRow(helpOption(), false)}}};
  if (chosen)
    sections.push_back(
        {fmt::format("[{} command options]", chosen->name), optionRows(chosen->constGroup(initial))});

  // One width for all sections, so the descriptions start in the same column throughout.
  std::size_t leftWidth = 0;
  for (const auto& s : sections)
    for (const auto& r : s.rows) leftWidth = std::max(leftWidth, r.left.size());
  for (const auto& s : sections) {
    out += fmt::format("\n{}", s.heading);
    renderColumns(out, s.rows, leftWidth, width);
    out += '\n';
  }

  if (!chosen) {
    std::vector<const Subcommand*> subs;
    for (const auto& s : commands) subs.push_back(&s);
    // Sorts pointers by name and leaves the table itself in its own order.
    std::ranges::sort(subs, {}, &Subcommand::name);
    std::vector<Row> rows;
    std::size_t nameWidth = 0;
    for (const auto* s : subs) {
      std::string right(s->description);
      if (!s->aliases.empty()) right += fmt::format(" (aliases: {})", fmt::join(s->aliases, ", "));
      rows.push_back({std::string(s->name), std::move(right)});
      nameWidth = std::max(nameWidth, s->name.size());
    }
    out += "\nAvailable commands:";
    renderColumns(out, rows, nameWidth, width);
    out += '\n';
  }
  // Every section and the command list end with a line feed, so exactly one is dropped here.
  out.pop_back();  // the caller adds the final line feed
  return out;
}

int terminalWidth() {
  struct winsize ws {};
  // Some terminals report zero columns, which is treated like having no terminal.
  if (ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace crate_warden::internal
