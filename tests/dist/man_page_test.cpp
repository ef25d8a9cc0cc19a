// SPDX-License-Identifier: MIT
// crate_warden(8) as man renders it: free of warnings at 80 columns, and naming every option,
// variable, default and alias of every subcommand in that subcommand's section.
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
    EXPECT_NE(section.find(subs[i].description), std::string::npos);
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

}  // namespace
}  // namespace crate_warden
