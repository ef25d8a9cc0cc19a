// SPDX-License-Identifier: MIT
#include "cmd/crate_warden/commands.hpp"

#include <chrono>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run/context.hpp"
#include "tests/support/recording_logger.hpp"

namespace crate_warden::cli {

using namespace internal;
namespace {

TEST(Subcommands, EveryRowNamesItsWordsGroupAndOperation) {
  std::set<std::string_view> words;
  Args args;
  for (const auto& s : subcommands()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(words.insert(s.name).second);
    for (auto a : s.aliases) EXPECT_TRUE(words.insert(a).second) << a;
    EXPECT_TRUE(static_cast<bool>(s.run));
    EXPECT_NE(s.timeout, nullptr);
    EXPECT_EQ(s.group(args).typeName, s.constGroup(args).typeName);
    EXPECT_EQ(findSubcommand(s.name), &s);
  }
  EXPECT_EQ(findSubcommand("summary")->argsField, "Summary");
  EXPECT_EQ(findSubcommand("check-filehandlers")->argsField, "CheckFH");
  EXPECT_EQ(findSubcommand("prune"), findSubcommand("cull"));
  EXPECT_EQ(findSubcommand("xyzzy"), nullptr);
}

// The deadline's answer is the row's: check-mount names its mount (CRIT), every other run says
// what it was doing (UNKNOWN); names in either are escaped for the result line.
TEST(Subcommands, TimeoutAnswerComesFromTheRow) {
  Args args;
  args.CheckMnt.Mount = "/mnt/a|b";
  const std::string phase = "walking '/data/x\ny'";
  struct Case {
    std::string_view word;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"check-mount", 2, "The mount path '/mnt/a¦b' did not answer within 1.5s."},
      {"cull", 3, "Timed out after 1.5s while walking '/data/x\\ny'."},
      {"check-uptime", 3, "Timed out after 1.5s while walking '/data/x\\ny'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    TimeoutAnswer answer = findSubcommand(c.word)->timeout(args, "1.5s");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.message(phase), c.message);
  }
}

// The row validates its group between the steps its operation takes before (the first log line,
// the defaults the validator must see) and its work; an invalid group is the run's error, logged
// under the operation's name.
TEST(Subcommands, RowValidatesItsGroupBetweenTheSteps) {
  struct Case {
    std::string_view word;
    std::function<void(Args&)> set;
    std::string why, log;
  };
  const Case cases[] = {
      {"check-uptime", [](Args& a) { a.CheckUptime.MaxUptimeCrit = std::chrono::seconds(0); },
       "Key: 'CheckUptime.MaxUptimeCrit' Error:Field validation for 'MaxUptimeCrit' failed on the 'gt' tag",
       "DEBUG checks.Uptime: Checking uptime.\nERROR checks.Uptime: Received error validating arguments: "},
      // The hard percentage defaults to the soft one before the validator sees it.
      {"check-filehandlers",
       [](Args& a) {
         a.CheckFH.WarnCnt = 10;
         a.CheckFH.WarnPcnt = 0;
       },
       "Key: 'CheckFileHandlers.WarnPcnt' Error:Field validation for 'WarnPcnt' failed on the 'gt' tag\n"
       "Key: 'CheckFileHandlers.CritPcnt' Error:Field validation for 'CritPcnt' failed on the 'gt' tag",
       "DEBUG checks.FileHandlers: Checking open file handlers/file descriptors.\n"
       "ERROR checks.FileHandlers: Received error validating args: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    test::RecordingLogger log;
    run::FigureSink figures;
    run::Context ctx(log, figures, false, false);
    Args args;
    c.set(args);
    auto invalid = findSubcommand(c.word)->run(args, ctx);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(), c.why);
    EXPECT_EQ(log.lines(), c.log + c.why + "\n");
  }

  test::RecordingLogger log;
  run::FigureSink figures;
  run::Context ctx(log, figures, false, false);
  Args args;
  args.CheckUptime.MaxUptimeCrit = std::chrono::hours(24 * 365 * 100);
  auto valid = findSubcommand("check-uptime")->run(args, ctx);
  ASSERT_TRUE(valid) << valid.error().text();
  EXPECT_EQ(valid->status, run::StatOK);
  EXPECT_TRUE(valid->message.starts_with("The current uptime (")) << valid->message;
}

// The completions and the manual page offer values by what they name; a path rule without a
// matching name, or a name on a value that is no text, would offer the wrong words.
TEST(OptionTables, NamesMatchTheRulesAndStorage) {
  Args args;
  std::vector<ConstGroup> groups{fieldsOf(static_cast<const Common&>(args))};
  for (const auto& s : subcommands()) groups.push_back(s.constGroup(args));
  std::set<Names> seen;
  for (const auto& g : groups) {
    for (const auto& f : g.fields) {
      SCOPED_TRACE(fmt::format("{}.{}", g.typeName, f.info->field));
      Names n = f.info->names;
      seen.insert(n);
      if (n != Names::kNothing) {
        EXPECT_EQ(f.kind(), Kind::kText);
      }
      std::string_view rules = f.info->rules;
      if (rules.find("dirpath") != std::string_view::npos) {
        EXPECT_EQ(n, Names::kDirectory);
      } else if (rules.find("file") != std::string_view::npos) {
        EXPECT_EQ(n, Names::kFile);
      }
      if (f.info->longName == "user") {
        EXPECT_EQ(n, Names::kUser);
      }
      if (f.info->longName == "group") {
        EXPECT_EQ(n, Names::kGroup);
      }
    }
  }
  EXPECT_EQ(seen.size(), 5u) << "every kind of name is used by some option";
}

// The permission-bits rule is a row's business: a mode option added without it would take
// "660" for the mode 0o1224 again.
TEST(Subcommands, EveryModeOptionCarriesTheModeRule) {
  Args args;
  int modes = 0;
  for (const auto& s : subcommands()) {
    for (const auto& f : s.group(args).fields) {
      if (f.kind() != Kind::kMode) continue;
      SCOPED_TRACE(f.info->longName);
      EXPECT_EQ(f.info->rules, kModeRule);
      ++modes;
    }
  }
  EXPECT_EQ(modes, 5);  // cull's two report modes, permissions' two, summary-report's one
}

}  // namespace
}  // namespace crate_warden::cli
