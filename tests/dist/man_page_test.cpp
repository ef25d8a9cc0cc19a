// SPDX-License-Identifier: MIT
// crate_warden(8) as man renders it: free of warnings at 80 columns, and naming every option,
// variable, default and alias of every subcommand in that subcommand's section; the services'
// environment file saying of each variable what the page says of its option.
#include <regex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmd/crate_warden/commands.hpp"
#include "internal/help.hpp"
#include "internal/options.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

const std::string kPage = std::string(CW_BINARY_DIR) + "/dist/man/crate_warden.8";

test::RunResult renderPage(const std::string& width) {
  test::RunOptions options({"MANWIDTH=" + width, "LC_ALL=C.UTF-8"}, true);
  return test::runProgram({"man", "--warnings", "-l", kPage}, options);
}

TEST(ManPage, RendersWithoutWarnings) {
  auto r = renderPage("80");
  ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
  EXPECT_EQ(r.err, "");
  for (std::string_view heading :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "EXIT STATUS", "FILES", "EXAMPLES", "SEE ALSO"}) {
    EXPECT_NE(r.out.find("\n" + std::string(heading) + "\n"), std::string::npos) << heading;
  }
}

// Everything the page must say about one group of options.
void expectOptions(const std::string& section, const internal::ConstGroup& group) {
  for (const auto& f : group.fields) {
    const auto& info = *f.info;
    SCOPED_TRACE(info.longName);
    std::string names = info.shortName ? fmt::format("-{}, --{}", info.shortName, info.longName)
                                       : fmt::format("--{}", info.longName);
    EXPECT_NE(section.find(names), std::string::npos);
    if (!info.env.empty()) {
      EXPECT_NE(section.find(fmt::format("Environment: {}\n", info.env)), std::string::npos);
    }
    if (info.def) {
      EXPECT_NE(section.find(fmt::format("Default: {}\n", *info.def)), std::string::npos);
    }
    for (auto choice : info.choices) EXPECT_NE(section.find(choice), std::string::npos);
  }
  EXPECT_NE(section.find("-h, --help"), std::string::npos);
}

TEST(ManPage, NamesEveryOptionVariableDefaultAndAlias) {
  // Wide enough that no paragraph is broken, so every name stands on one line whole.
  auto r = renderPage("1000");
  ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
  const std::string& page = r.out;

  // Each subcommand's section runs from its heading to the next one.
  auto subs = cli::subcommands();
  std::vector<std::size_t> starts;
  for (const auto& s : subs) {
    std::size_t at = page.find(fmt::format("\n   {}\n", s.name));
    ASSERT_NE(at, std::string::npos) << s.name;
    starts.push_back(at);
  }
  starts.push_back(page.find("\nEXIT STATUS\n"));
  ASSERT_NE(starts.back(), std::string::npos);

  static const internal::Args initial{};
  {
    SCOPED_TRACE("root options");
    expectOptions(page.substr(0, page.find("\nCOMMANDS\n")),
                  internal::fieldsOf(static_cast<const internal::Common&>(initial)));
  }
  for (std::size_t i = 0; i < subs.size(); ++i) {
    SCOPED_TRACE(subs[i].name);
    ASSERT_LT(starts[i], starts[i + 1]);
    std::string section = page.substr(starts[i], starts[i + 1] - starts[i]);
    if (!subs[i].aliases.empty()) {
      EXPECT_NE(section.find(fmt::format("Aliases: {}.", fmt::join(subs[i].aliases, ", "))),
                std::string::npos);
    }
    // The page gives checksum's description as what it does (--help keeps its text).
    const std::string description = subs[i].name == "checksum"
                                        ? "Print the configuration path of the checksum job and succeed."
                                        : std::string(subs[i].description);
    EXPECT_NE(section.find(description), std::string::npos);
    expectOptions(section, subs[i].constGroup(initial));
  }
}

// The option texts refer to other options as "-X/--name"; --help shows them as they stand, with
// letters and names that are not the options' own (cull's "-K/--check"). The page names each
// as it is: an option of its section or a root option (the root options' own texts may name a
// subcommand's).
TEST(ManPage, OptionReferencesAreTheOptionsOfTheirSection) {
  auto r = renderPage("1000");
  ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
  const std::string& page = r.out;
  static const internal::Args initial{};
  using Pairs = std::set<std::pair<std::string, std::string>>;
  auto pairsOf = [](const internal::ConstGroup& g, Pairs& into) {
    for (const auto& f : g.fields)
      if (f.info->shortName) into.emplace(std::string(1, f.info->shortName), std::string(f.info->longName));
  };
  Pairs root, all;
  pairsOf(internal::fieldsOf(static_cast<const internal::Common&>(initial)), root);
  all = root;
  auto subs = cli::subcommands();
  std::vector<std::pair<std::size_t, Pairs>> sections;  // where each section starts, its options
  for (const auto& s : subs) {
    Pairs own = root;
    pairsOf(s.constGroup(initial), own);
    pairsOf(s.constGroup(initial), all);
    const std::size_t at = page.find(fmt::format("\n   {}\n", s.name));
    ASSERT_NE(at, std::string::npos) << s.name;
    sections.emplace_back(at, std::move(own));
  }
  sections.insert(sections.begin(), {0, all});
  sections.emplace_back(page.find("\nEXIT STATUS\n"), Pairs{});
  ASSERT_NE(sections.back().first, std::string::npos);
  const std::regex reference(R"((^|[^\w-])-(\w)/--([a-z][a-z-]*[a-z]))");
  for (std::size_t i = 0; i + 1 < sections.size(); ++i) {
    const std::string text = page.substr(sections[i].first, sections[i + 1].first - sections[i].first);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), reference); it != std::sregex_iterator();
         ++it) {
      const std::pair<std::string, std::string> named{(*it)[2], (*it)[3]};
      EXPECT_TRUE(sections[i].second.contains(named))
          << "-" << named.first << "/--" << named.second << " in: " << text.substr(0, text.find('\n', 4));
    }
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b);
}

// The environment file repeats the option texts for the variables it lists: they must be the
// page's (which corrects some texts of --help), not --help's. Each "# NAMES: TEXT" comment above a
// "#CRTWDN_...=" line is held against the option the page lists with that variable: the names
// before the "=" of its heading line, and its help paragraph.
TEST(ManPage, EnvironmentFileSaysWhatThePageSaysOfEachOption) {
  auto r = renderPage("1000");
  ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
  const std::vector<std::string> page = lines(r.out);
  const std::vector<std::string> env =
      lines(test::readFile(std::string(CW_BINARY_DIR) + "/dist/systemd/crate-warden.default"));

  // The page's option of a variable: "       -a, --age=duration", its help lines, "", then
  // "           Environment: VAR".
  auto pageOption = [&](const std::string& var) -> std::pair<std::string, std::string> {
    for (std::size_t i = 0; i < page.size(); ++i) {
      if (trimmed(page[i]) != "Environment: " + var) continue;
      std::size_t j = i;
      while (j > 0 && trimmed(page[j - 1]).empty()) --j;
      std::vector<std::string> help;
      while (j > 0 && !page[j - 1].starts_with("       -")) help.insert(help.begin(), trimmed(page[--j]));
      if (j == 0) break;
      const std::string heading = trimmed(page[j - 1]);
      return {heading.substr(0, heading.find('=')), fmt::format("{}", fmt::join(help, " "))};
    }
    return {};
  };

  std::size_t compared = 0;
  std::vector<std::string> comment;
  for (const auto& line : env) {
    if (line.starts_with("#CRTWDN_")) {
      const std::string var = line.substr(1, line.find('=') - 1);
      SCOPED_TRACE(var);
      ASSERT_FALSE(comment.empty()) << "no comment above the variable";
      const std::string text = fmt::format("{}", fmt::join(comment, " "));
      const auto colon = text.find(": ");
      ASSERT_NE(colon, std::string::npos) << text;
      const auto [names, help] = pageOption(var);
      EXPECT_EQ(text.substr(0, colon), names);
      EXPECT_EQ(text.substr(colon + 2), help);
      ++compared;
      comment.clear();
    } else if (line.starts_with("# The recommended value")) {
      continue;  // the file's own line about the value below, not the option's text
    } else if (line.starts_with("# ")) {
      comment.push_back(line.substr(2));
    } else {
      comment.clear();
    }
  }
  // The root options and the options of the services' jobs.
  EXPECT_GT(compared, 20u);
}

}  // namespace
}  // namespace crate_warden
