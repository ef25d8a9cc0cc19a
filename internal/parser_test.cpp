// SPDX-License-Identifier: MIT
#include "internal/parser.hpp"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "cmd/crate_warden/commands.hpp"

namespace crate_warden::internal {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Env = std::map<std::string, std::string>;

// Runs parseArgs on small command lines with a made-up environment and pins what comes out: the
// status, the exact message and the filled Args. Every parsing test goes through the parse helper,
// which builds fresh settings and a fresh Args per call, so the rows of a table cannot influence
// each other. Most tests loop over such a table, naming the current row with SCOPED_TRACE. Two
// further tests call the message builder and the distance function directly.
struct Parsed {
  ParseResult result;
  Args args;
};

// Stands in for a whole run of the parser. The variables a test needs must be passed in env, and a
// variable that is not listed there counts as unset.
Parsed parse(const std::vector<std::string>& words, const Env& env = {}) {
  ParserSettings settings;
  // Replacing the default lookup keeps the results independent of the variables of the machine
  // running the tests. The lambda holds its own copy of the map, so it does not depend on the
  // caller's temporary.
  settings.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    // Unset and set to "" must stay different here: a flag variable set to "" means true, and an
    // optional text set to "" becomes present.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // parseArgs requires Args with its initial values, so one object must not be reused for a second
  // parse.
  Parsed p;
  p.result = parseArgs(words, p.args, cli::subcommands(), settings);
  return p;
}

// The command list as the messages print it: sorted, with "or" before the last name and no final
// period. Aliases such as prune and trim are absent, although the parser accepts them. Adding or
// renaming a subcommand changes this text.
constexpr std::string_view kAllCommands =
    "check-file-age, check-filehandlers, check-min-usage, check-mount, check-uptime, checksum, cull, "
    "permissions or summary-report";

// Compares whole messages, so any change of wording, quoting or punctuation fails here. Successful
// parses and help are covered by the tests below.
TEST(Parser, MessagesAndOutcomes) {
  struct Case {
    std::vector<std::string> words;
    Env env;
    ParseStatus status;
    std::string message;
  };
  // A string_view cannot be appended to a literal with +, so the rows build their texts from this
  // string.
  const std::string all(kAllCommands);
  // Some rows mark the edge of a form that works elsewhere. An attached value is accepted directly
  // after the first letter, as in -a90m, but not at the end of a cluster: in -kw8 and -kw=8 the
  // option w is reported as lacking its argument, while "-kw 8" parses. A word after "--" is
  // plain, so -a there is an unexpected argument and not an option.
  const Case cases[] = {
      {{}, {}, ParseStatus::NoCommand, "Please specify one command of: " + all},
      {{"-v"}, {}, ParseStatus::NoCommand, "Please specify one command of: " + all},
      {{"--", "cull"}, {}, ParseStatus::NoCommand, "Please specify one command of: " + all},
      {{"cull", "-a", "7y", "--", "-h"},
       {},
       ParseStatus::Failed,
       "invalid argument for flag `-a, --age' (expected time.Duration): time: unknown unit \"y\" in duration "
       "\"7y\""},
      // No subcommand takes a plain word: the first one after the subcommand word stops the run,
      // also behind "--" and whatever follows it.
      {{"cull", "--age", "30d", "/srv/other/tree"},
       {},
       ParseStatus::Failed,
       "unexpected argument `/srv/other/tree'"},
      {{"check-uptime", "-t", "1h", "more", "-x"}, {}, ParseStatus::Failed, "unexpected argument `more'"},
      {{"-c", "/x/", "checksum", "-c", "y", "z"}, {}, ParseStatus::Failed, "unexpected argument `z'"},
      {{"cull", "-a", "1h", "--", "-a", "2h"}, {}, ParseStatus::Failed, "unexpected argument `-a'"},
      {{"permissions", "-"}, {}, ParseStatus::Failed, "unexpected argument `-'"},
      {{"cul"}, {}, ParseStatus::Failed, "Unknown command `cul', did you mean `cull'?"},
      {{"chekcsum"}, {}, ParseStatus::Failed, "Unknown command `chekcsum', did you mean `checksum'?"},
      {{"xyzzy"}, {}, ParseStatus::Failed, "Unknown command `xyzzy'. Please specify one command of: " + all},
      // Aliases are never offered, however close.
      {{"prunee"},
       {},
       ParseStatus::Failed,
       "Unknown command `prunee'. Please specify one command of: " + all},
      {{"-a", "90m", "check-file-age"}, {}, ParseStatus::Failed, "unknown flag `a'"},
      {{"cull", "--nope=3"}, {}, ParseStatus::Failed, "unknown flag `nope'"},
      {{"cull", "-kz"}, {}, ParseStatus::Failed, "unknown flag `z'"},
      {{"cull", "-a"}, {}, ParseStatus::Failed, "expected argument for flag `-a, --age'"},
      {{"cull", "-a", "-k"},
       {},
       ParseStatus::Failed,
       "expected argument for flag `-a, --age', but got option `-k'"},
      {{"cull", "-a", "--check"},
       {},
       ParseStatus::Failed,
       "expected argument for flag `-a, --age', but got option `--check'"},
      {{"cull", "--age", "--"},
       {},
       ParseStatus::Failed,
       "expected argument for flag `-a, --age', but got double dash `--'"},
      {{"check-filehandlers", "-l", "-5"},
       {},
       ParseStatus::Failed,
       "expected argument for flag `-l, --limit', but got option `-5'"},
      {{"cull", "-kw8"}, {}, ParseStatus::Failed, "expected argument for flag `-w, --workers'"},
      {{"cull", "-kw=8"}, {}, ParseStatus::Failed, "expected argument for flag `-w, --workers'"},
      {{"--debug=true", "cull"}, {}, ParseStatus::Failed, "bool flag `-d, --debug' cannot have an argument"},
      {{"cull", "-k=1"}, {}, ParseStatus::Failed, "bool flag `-k, --check' cannot have an argument"},
      {{"cull", "-nk=1"}, {}, ParseStatus::Failed, "bool flag `-k, --check' cannot have an argument"},
      {{"check-mount", "-t", "nfs"},
       {},
       ParseStatus::Failed,
       "Invalid value `nfs' for option `-t, --ceph-type'. Allowed values are: rbd, cephfs or s3"},
      {{"check-mount"},
       {{"CRTWDN_CHK_MNT_CEPH", "CephFS"}},
       ParseStatus::Failed,
       "Invalid value `CephFS' for option `-t, --ceph-type'. Allowed values are: rbd, cephfs or s3"},
      {{"cull", "-a", "7y"},
       {},
       ParseStatus::Failed,
       "invalid argument for flag `-a, --age' (expected time.Duration): time: unknown unit \"y\" in duration "
       "\"7y\""},
      // A bad variable of any group stops every subcommand.
      {{"check-uptime", "-t", "1h"},
       {{"CRTWDN_CULL_AGE", "7y"}},
       ParseStatus::Failed,
       "invalid argument for flag `-a, --age' (expected time.Duration): time: unknown unit \"y\" in duration "
       "\"7y\""},
      {{"checksum"},
       {{"CRTWDN_DEBUG", "yes"}},
       ParseStatus::Failed,
       "invalid argument for flag `-d, --debug' (expected bool): strconv.ParseBool: parsing \"yes\": invalid "
       "syntax"},
      {{"cull", "-p", "\"unterminated"},
       {},
       ParseStatus::Failed,
       "invalid argument for flag `-p, --pattern' (expected string): invalid syntax"},
      {{"permissions", "--fmode", "rwx"},
       {},
       ParseStatus::Failed,
       "invalid argument for flag `-f, --fmode' (expected os.FileMode): strconv.ParseUint: parsing \"rwx\": "
       "invalid "
       "syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto p = parse(c.words, c.env);
    // EXPECT rather than ASSERT lets one run report the mismatches of all rows.
    EXPECT_EQ(p.result.status, c.status);
    EXPECT_EQ(p.result.message, c.message);
    EXPECT_FALSE(p.result.forStdout());
  }
}

// Help beats an unknown command, a plain word and a bad value, both on the command line and in the
// environment. The usage line names the subcommand if one was chosen before the help option was
// reached.
TEST(Parser, HelpWinsAnywhereAndShowsTheChosenCommand) {
  struct Case {
    std::vector<std::string> words;
    std::string usage;
  };
  // In "-p -h" the second word is not taken as the pattern but answered as help. "prune -kh" shows
  // that help works inside a cluster and that the usage prints the name cull, not the alias that
  // was typed.
  const Case cases[] = {
      {{"-h"}, "Usage:\n  crate_warden [OPTIONS] <command>\n"},
      {{"cull", "-a", "1h", "--help"}, "Usage:\n  crate_warden [OPTIONS] cull [cull-OPTIONS]\n"},
      {{"prune", "-kh"}, "Usage:\n  crate_warden [OPTIONS] cull [cull-OPTIONS]\n"},
      {{"--debug", "--help", "xyzzy"}, "Usage:\n  crate_warden [OPTIONS] <command>\n"},
      {{"xyzzy", "--help"}, "Usage:\n  crate_warden [OPTIONS] <command>\n"},
      {{"cull", "-a", "7y", "-h"}, "Usage:\n  crate_warden [OPTIONS] cull [cull-OPTIONS]\n"},
      {{"cull", "-p", "-h"}, "Usage:\n  crate_warden [OPTIONS] cull [cull-OPTIONS]\n"},
      {{"cull", "/srv/other/tree", "--help"}, "Usage:\n  crate_warden [OPTIONS] cull [cull-OPTIONS]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // Help is answered before the environment is read, so a bad variable does not hide it.
    auto p = parse(c.words, {{"CRTWDN_CULL_AGE", "7y"}});
    EXPECT_EQ(p.result.status, ParseStatus::Help);
    EXPECT_TRUE(p.result.forStdout());
    // Just the start is compared, so the option list that follows may change freely. If the
    // message is shorter than the expected usage, substr returns what there is and the comparison
    // fails normally.
    EXPECT_EQ(p.result.message.substr(0, c.usage.size()), c.usage);
  }
}

// Covers the ways to write a value and the order of sources: command line first, then the
// environment variable, then the default. Each row brings its own check because the rows look at
// different fields.
TEST(Parser, ValueForms) {
  struct Case {
    std::vector<std::string> words;
    Env env;
    std::function<void(const Args&)> check;
  };
  // The inner lambda copies want, since it runs long after the call that built it has returned.
  auto ageIs = [](Duration want) { return [want](const Args& a) { EXPECT_EQ(a.CullOld.MaxAge, want); }; };
  // Decimal 416 is octal 0640 (6*64 + 4*8) and hexadecimal 0x1a0 (256 + 160), so one check serves
  // every spelling of the mode.
  auto fmodeIs416 = [](const Args& a) { EXPECT_EQ(a.Perms.Fmode, 416u); };
  // The words -1h and -5 are accepted as values for a duration and a percentage, whereas the
  // failure table above has --limit refusing -5 as an option. Quoted values on the command line
  // are unquoted, so "a\tb" in quotes yields a real tab.
  const Case cases[] = {
      {{"check-file-age", "-a", "90m"}, {}, [](const Args& a) { EXPECT_EQ(a.CheckAge.MaxAge, minutes(90)); }},
      {{"cull", "--age=90m"}, {}, ageIs(minutes(90))},
      {{"cull", "--age", "90m"}, {}, ageIs(minutes(90))},
      {{"cull", "-a=90m"}, {}, ageIs(minutes(90))},
      {{"cull", "-a90m"}, {}, ageIs(minutes(90))},
      {{"trim", "-a", "1h30m"}, {}, ageIs(minutes(90))},
      {{"cull", "-a", "1h", "--age", "2h"}, {}, ageIs(hours(2))},  // the last value wins
      {{"cull", "-a", "\"2h\""}, {}, ageIs(hours(2))},
      {{"cull", "-a", "1h", "--"}, {}, ageIs(hours(1))},
      {{"cull", "-a", "1h"}, {{"CRTWDN_CULL_AGE", "3h"}}, ageIs(hours(1))},
      {{"cull"}, {{"CRTWDN_CULL_AGE", "3h"}}, ageIs(hours(3))},
      {{"check-uptime", "-t", "-1h"},
       {},
       [](const Args& a) { EXPECT_EQ(a.CheckUptime.MaxUptimeCrit, hours(-1)); }},
      {{"check-filehandlers", "--percent", "-5"},
       {},
       [](const Args& a) { EXPECT_EQ(a.CheckFH.WarnPcnt, -5.0); }},
      {{"cull", "-kn"},
       {},
       [](const Args& a) {
         EXPECT_TRUE(a.CullOld.Check);
         EXPECT_TRUE(a.CullOld.DryRun);
       }},
      {{"cull", "-kw", "8"},
       {},
       [](const Args& a) {
         EXPECT_TRUE(a.CullOld.Check);
         // In the cluster -kw the flag k is set first and w, being last, takes the next word as
         // its value.
         EXPECT_EQ(a.CullOld.Workers, 8u);
       }},
      {{"cull", "--workers=0x10"}, {}, [](const Args& a) { EXPECT_EQ(a.CullOld.Workers, 16u); }},
      {{"permissions", "--fmode", "0640"}, {}, fmodeIs416},
      {{"permissions", "--fmode", "0o0640"}, {}, fmodeIs416},
      {{"permissions", "--fmode", "416"}, {}, fmodeIs416},
      {{"permissions", "-f0x1a0"}, {}, fmodeIs416},
      {{"cull", "-p", "\"a\\tb\""}, {}, [](const Args& a) { EXPECT_EQ(a.CullOld.FilePtrn, "a\tb"); }},
      // Values from the environment are taken literally, quotes and all.
      {{"cull"},
       {{"CRTWDN_CULL_PTRN", "\"x\""}},
       [](const Args& a) { EXPECT_EQ(a.CullOld.FilePtrn, "\"x\""); }},
      {{"checksum", "-c", "x"},
       {},
       [](const Args& a) {
         // The letter -c exists twice. After the subcommand word it means the checksum group's
         // option, so the global one keeps its default; the next row puts it before the word and
         // gets the reverse.
         EXPECT_EQ(a.Cksum.CfgPath, "x");
         EXPECT_EQ(a.ChrootRoot, "/data/brindlecove/chroot/");
       }},
      {{"-c", "x", "checksum"},
       {},
       [](const Args& a) {
         EXPECT_EQ(a.ChrootRoot, "x");
         EXPECT_EQ(a.Cksum.CfgPath, "/etc/crate_warden_cksum.toml");
       }},
      {{"cull", "--chroot", "/srv/x", "-d"},
       {},
       [](const Args& a) {
         // Global options are still recognised after the subcommand word, unless the subcommand
         // has an option of the same name, as with -c above.
         EXPECT_EQ(a.ChrootRoot, "/srv/x");
         EXPECT_TRUE(a.DoDebug);
       }},
      {{"check-mount", "-xt", "cephfs"},
       {},
       [](const Args& a) {
         EXPECT_TRUE(a.CheckMnt.EnforceCeph);
         EXPECT_EQ(a.CheckMnt.CephType, "cephfs");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto p = parse(c.words, c.env);
    // A failed parse may leave the fields unfilled, so the test stops here instead of running the
    // row's check on them.
    ASSERT_EQ(p.result.status, ParseStatus::Ok) << p.result.message;
    EXPECT_EQ(p.result.message, "");
    c.check(p.args);
  }
}

// Flag values are tested through variables because a flag on the command line takes no argument:
// --debug=true is refused above. Variables are therefore the way to spell out false.
TEST(Parser, FlagWordsFromTheEnvironment) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},       {"1", true},      {"t", true},      {"T", true},  {"TRUE", true},
      {"true", true},   {"True", true},   {"0", false},     {"f", false}, {"F", false},
      {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Sets a global flag and a flag of the subcommand's group in the same run, as both have to
    // read the words alike.
    auto p = parse({"cull"}, {{"CRTWDN_DEBUG", text}, {"CRTWDN_CULL_CKONLY", text}});
    ASSERT_EQ(p.result.status, ParseStatus::Ok) << p.result.message;
    EXPECT_EQ(p.args.DoDebug, want);
    EXPECT_EQ(p.args.CullOld.Check, want);
  }
}

// Chooses checksum but inspects the other groups, since defaults and variables are applied to all
// of them.
TEST(Parser, EveryGroupIsFilledWhateverTheCommand) {
  auto p = parse({"checksum"}, {{"CRTWDN_CHK_FH_USR", ""}, {"CRTWDN_PRMCK_IMMUT", "0s"}});
  ASSERT_EQ(p.result.status, ParseStatus::Ok) << p.result.message;
  // Must be fatal, as the next line dereferences the pointer.
  ASSERT_NE(p.result.command, nullptr);
  EXPECT_EQ(p.result.command->name, "checksum");
  const Args& a = p.args;
  EXPECT_EQ(a.CheckAge.FilePtrn, R"(^.*\.(7z|bak)$)");
  EXPECT_EQ(a.CheckAge.Workers, 4096u);
  EXPECT_EQ(a.CheckFH.WarnCnt, 1024u);
  EXPECT_EQ(a.CheckFH.WarnPcnt, 30.0);
  EXPECT_EQ(a.CheckMinUse.Percent, 80.0);
  EXPECT_EQ(a.CheckMnt.Mount, "/data/brindlecove/");
  EXPECT_EQ(a.CheckMnt.Fpath, ".lastchk_testfile");
  EXPECT_EQ(a.CullOld.SumReportDmode, 0750u);
  EXPECT_EQ(a.CullOld.SumReportFmode, 0650u);
  EXPECT_EQ(a.CullOld.SumReportUsr, "root");
  EXPECT_EQ(a.Perms.UsrPtrn, "(?i)_sqlbackup$");
  EXPECT_EQ(a.Perms.Dmode, 0770u);
  EXPECT_EQ(a.Perms.ReportFile, "/root/mismatched.report");
  EXPECT_EQ(a.Summary.Fmode, 0640u);
  EXPECT_EQ(a.Summary.Grp, "root");
  // Without default or variable an optional stays absent; a variable set to "" or to zero
  // makes it present.
  EXPECT_FALSE(a.CheckFH.CritCnt.has_value());
  EXPECT_FALSE(a.CheckMnt.CephType.has_value());
  EXPECT_FALSE(a.Summary.Fpath.has_value());
  // Comparing with an engaged optional separates a present "" from an absent value; the next line
  // does the same for a zero duration.
  EXPECT_EQ(a.CheckFH.User, std::optional<std::string>(""));
  EXPECT_EQ(a.Perms.ImmutAge, std::optional<Duration>(Duration{0}));
}

TEST(Parser, RequiredMessage) {
  EXPECT_EQ(missingRequiredMessage({"-c, --config"}), "the required flag -c, --config was not specified");
  // The names go in unsorted and come out in order, joined by commas with "and" before the last.
  // One name takes "flag" and "was", several take "flags" and "were".
  EXPECT_EQ(missingRequiredMessage({"-z, --zed", "-a, --age", "-m, --mode"}),
            "the required flags -a, --age, -m, --mode and -z, --zed were not specified");
}

TEST(Parser, Levenshtein) {
  EXPECT_EQ(levenshtein("", "cull"), 4u);
  EXPECT_EQ(levenshtein("cul", "cull"), 1u);
  // Three edits: k becomes s, e becomes i, and g is added at the end.
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(levenshtein("same", "same"), 0u);
}

}  // namespace
}  // namespace crate_warden::internal
