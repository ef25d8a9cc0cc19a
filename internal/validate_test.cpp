// SPDX-License-Identifier: MIT
#include "internal/validate.hpp"

#include <sys/stat.h>

#include <map>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/crate_warden/commands.hpp"
#include "internal/parser.hpp"
#include "tests/support/ns_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace crate_warden::internal {

// A record that uses the custom rules beside the ones the option tables name.
struct RuleSample {
  std::string Pattern;
  std::string User;
  std::string Group;
  std::optional<uint64_t> Mode;
  FileMode StrictMode = 0;
  std::string Free;
  GivenTexts given = {};
};

// This specialization must be declared before the first Validate call on RuleSample, which would
// otherwise instantiate the primary template.
template <>
struct Table<RuleSample> {
  static constexpr std::string_view typeName = "RuleSample";
  // The row order is the order of the error lines, so User is reported before Group. The sixth
  // entry of each option is its rule list; Free has an empty one and is not checked.
  static inline const std::vector<Option<RuleSample>> rows = {
      {&RuleSample::Pattern, {"Pattern", 'p', "pattern", "", kNoDefault, "regexp", ""}},
      {&RuleSample::User, {"User", 'u', "user", "", kNoDefault, "usrnm", ""}},
      {&RuleSample::Group, {"Group", 'g', "group", "", kNoDefault, "grpnm", ""}},
      {&RuleSample::Mode, {"Mode", 'm', "mode", "", kNoDefault, "omitnil,fsmode", ""}},
      {&RuleSample::StrictMode,
       {"StrictMode", 'M', "strict-mode", "", kNoDefault, "fsmode=strict.notype.noextperms", ""}},
      {&RuleSample::Free, {"Free", 'f', "free", "", kNoDefault, "", ""}},
  };
};

namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Spells out the line format by hand instead of sharing code with the validator, so a change of
// wording there shows up as a failing test. Callers join several lines with "\n" in field order.
std::string keyError(std::string_view ns, std::string_view field, std::string_view tag) {
  return fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", ns, field, field,
                     tag);
}

std::string escapeRegex(const std::string& s) {
  // "$&" in the replacement stands for the matched character, so each special character gets a
  // backslash: "(unclosed" becomes "\(unclosed".
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Runs the process-wide validator and returns its error text. An empty string means that the
// record passed, which lets a test compare both outcomes with one EXPECT_EQ.
template <class R>
std::string errorOf(const R& rec) {
  auto r = Validate(rec);
  return r ? std::string() : r.error().text();
}

// Puts each path through three records, one for each path rule, so the differences between
// dirpath, filepath and file show side by side.
TEST(Validate, PathRules) {
  test::TempDir tmp;
  // This is the one regular file in the temporary directory; the "missing" paths below are not
  // created.
  test::writeFile(tmp / "file", "x");
  struct Case {
    std::string path;
    bool dirpath, filepath, file;
  };
  // The two NUL cases pass an explicit length, 13 and 14, because a string built from the bare
  // literal would stop at the NUL. The second ends in "/" and shows that the slash does not save
  // such a path. "missing/deeper" shows that filepath does not ask for an existing parent either.
  const Case cases[] = {
      {tmp.path(), true, false, false},
      {tmp.path() + "/", true, false, false},
      {tmp / "file", false, true, true},
      {tmp / "file/", true, false, false},  // ENOTDIR: only the trailing "/" counts
      {tmp / "missing", false, true, false},
      {tmp / "missing/", true, false, false},
      {tmp / "missing/deeper", false, true, false},
      {"", false, false, false},
      {"  \t", false, false, false},
      {std::string("/tmp/nul\0byte", 13), false, false, false},  // EINVAL
      {std::string("/tmp/nul\0byte/", 14), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The other members keep their defaults, which have to pass their own rules, as the whole
    // error text is compared.
    Common root;
    root.ChrootRoot = c.path;
    EXPECT_EQ(errorOf(root), c.dirpath ? "" : keyError("Common", "ChrootRoot", "dirpath"));
    Perms perms;
    perms.ReportFile = c.path;
    EXPECT_EQ(errorOf(perms), c.filepath ? "" : keyError("Perms", "ReportFile", "filepath"));
    Cksum cksum{c.path};
    // An empty path is reported under "required", the earlier rule in the list. The whitespace
    // path is not empty, so it gets past that rule and fails on "file".
    EXPECT_EQ(errorOf(cksum),
              c.file ? "" : keyError("Cksum", "CfgPath", c.path.empty() ? "required" : "file"));
  }
}

// Parses real command lines and then validates one option group. Parsing must succeed even for
// values that the rules refuse, since the range and path rules are applied only by the validator.
TEST(Validate, ParsedGroups) {
  struct Case {
    std::vector<std::string> words;
    // Picks the group to check, so that failures in other groups do not affect the case.
    std::function<std::string(const Args&)> validate;
    std::string want;
  };
  auto age = [](const Args& a) { return errorOf(a.CheckAge); };
  auto uptime = [](const Args& a) { return errorOf(a.CheckUptime); };
  // The check fills its absent hard limits from the soft ones before validating.
  auto fh = [](const Args& a) {
    // Works on a copy because the parsed arguments are const.
    CheckFileHandlers g = a.CheckFH;
    // Only an absent limit is filled in. With "--limit 2" the hard count becomes 2 and passes,
    // while an explicit "-L 0" stays 0 and fails gt.
    if (!g.CritCnt) g.CritCnt = g.WarnCnt;
    if (!g.CritPcnt) g.CritPcnt = g.WarnPcnt;
    return errorOf(g);
  };
  auto perms = [](const Args& a) { return errorOf(a.Perms); };
  auto cull = [](const Args& a) { return errorOf(a.CullOld); };
  auto summary = [](const Args& a) { return errorOf(a.Summary); };
  auto mount = [](const Args& a) { return errorOf(a.CheckMnt); };
  // The cast makes errorOf deduce Common, so the global options are validated rather than the
  // whole Args type.
  auto root = [](const Args& a) { return errorOf(static_cast<const Common&>(a)); };
  // The uptime cases cover the edges of ltfield: with a hard limit of 1h, a soft limit of 1h fails
  // and 59m passes. With "-w 1h" alone both fields fail, which gives two lines in field order. An
  // explicit "-w 0s" is checked and fails gt, whereas leaving -w out passes.
  const Case cases[] = {
      {{"--timeout", "0s", "-c", "/", "check-uptime"}, root, keyError("Common", "Timeout", "gt")},
      {{"--timeout", "50s", "-c", "/", "check-uptime"}, root, ""},
      {{"-c", "/", "check-uptime"}, root, ""},
      {{"check-file-age"}, age, keyError("CheckFileAge", "MaxAge", "gt")},
      {{"check-file-age", "-a", "1ns"}, age, ""},
      {{"check-uptime", "-t", "1h", "-w", "1h"}, uptime, keyError("CheckUptime", "MaxUptimeWarn", "ltfield")},
      {{"check-uptime", "-t", "1h", "-w", "59m"}, uptime, ""},
      {{"check-uptime", "-t", "1h", "-w", "0s"}, uptime, keyError("CheckUptime", "MaxUptimeWarn", "gt")},
      {{"check-uptime", "-t", "1h"}, uptime, ""},
      {{"check-uptime", "-w", "1h"},
       uptime,
       keyError("CheckUptime", "MaxUptimeCrit", "gt") + "\n" +
           keyError("CheckUptime", "MaxUptimeWarn", "ltfield")},
      {{"check-filehandlers", "--limit", "1", "-L", "5"}, fh, keyError("CheckFileHandlers", "WarnCnt", "gt")},
      {{"check-filehandlers", "--limit", "2"}, fh, ""},
      {{"check-filehandlers", "-L", "0", "-P", "0", "-p", "0.5"},
       fh,
       keyError("CheckFileHandlers", "CritCnt", "gt") + "\n" +
           keyError("CheckFileHandlers", "CritPcnt", "gt")},
      {{"permissions", "-a", "0s"}, perms, keyError("Perms", "ImmutAge", "gt")},
      {{"permissions", "-A", "1h", "-i", "1m", "-I", "1s"}, perms, ""},
      {{"cull", "-a", "1h", "-r", "/nonexistent/dir"}, cull, keyError("Cull", "SumReportDir", "dirpath")},
      {{"cull", "-a", "1h", "-r", "/nonexistent/dir/"}, cull, ""},
      {{"cull", "-a", "1h"}, cull, ""},
      // An absent value under a list without omitempty/omitnil fails on the first rule.
      {{"summary-report"}, summary, keyError("Summary", "Fpath", "filepath")},
      {{"check-mount", "-m", "/", "-t", "s3"}, mount, ""},
      {{"check-mount", "-m", "/", "-f", "x/"}, mount, keyError("CheckMount", "Fpath", "filepath")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Args args;
    ParserSettings settings;
    // Hides the real environment, so variables set on the test machine cannot fill in options.
    settings.env = [](std::string_view) { return std::nullopt; };
    auto parsed = parseArgs(c.words, args, cli::subcommands(), settings);
    // Stops here when parsing fails, since the arguments would then say nothing about the rules.
    ASSERT_EQ(parsed.status, ParseStatus::Ok) << parsed.message;
    EXPECT_EQ(c.validate(args), c.want);
  }
}

// Sets the field directly, which allows an empty value and an absent one to be compared without
// the parser.
TEST(Validate, OneofAndOmitOnStoredValues) {
  CheckMount m{"/", false, "nfs", std::nullopt};
  EXPECT_EQ(errorOf(m), keyError("CheckMount", "CephType", "oneof"));
  m.CephType = "";  // present but empty is still tested
  EXPECT_EQ(errorOf(m), keyError("CheckMount", "CephType", "oneof"));
  // Absent passes where the empty string failed, because the list begins with an omit rule and the
  // field is an optional.
  m.CephType = std::nullopt;
  EXPECT_EQ(errorOf(m), "");
}

// Checks both outputs of the custom rules: the returned error, and the diagnostic lines on
// standard error that give the cause.
TEST(Validate, CustomRules) {
  struct Case {
    RuleSample rec;
    std::string wantError;
    std::vector<std::string> wantDiagnostics;  // lines written on standard error, without their time
  };
  // One mode for each strict word: the directory bit is refused by notype, the set-uid bit by
  // noextperms.
  const FileMode typed = text::kModeDir | 0755;
  const FileMode setuid = text::kModeSetuid | 0755;
  // For Mode, 0xFFFFFFFF is the largest accepted value and 1 << 32 the first refused one. In the
  // 0xFFFFFFFF case only StrictMode is reported, because a bare fsmode does not look at individual
  // bits. The mode failures expect no diagnostic line, since none of these rule lists contains
  // "perm".
  const Case cases[] = {
      {{"(?i)_sqlbackup$", "root", "root", std::nullopt, 0644, ""}, "", {}},
      {{"(unclosed", "root", "root", 0644, 0, ""},
       keyError("RuleSample", "Pattern", "regexp"),
       {"ValidateRegex: failed to compile regex pattern '(unclosed': missing ): (unclosed"}},
      {{".*", "no-such-user-cw", "no-such-group-cw", 0, 0, ""},
       keyError("RuleSample", "User", "usrnm") + "\n" + keyError("RuleSample", "Group", "grpnm"),
       {"ValidateUsername: failed to find user 'no-such-user-cw': user: unknown user no-such-user-cw",
        "ValidateGroupname: failed to find group 'no-such-group-cw': group: unknown group no-such-group-cw"}},
      {{".*", "root", "root", uint64_t{1} << 32, 0, ""}, keyError("RuleSample", "Mode", "fsmode"), {}},
      {{".*", "root", "root", 0xFFFFFFFFu, typed, ""}, keyError("RuleSample", "StrictMode", "fsmode"), {}},
      {{".*", "root", "root", 0, setuid, ""}, keyError("RuleSample", "StrictMode", "fsmode"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantError);
    ::testing::internal::CaptureStderr();
    std::string err = errorOf(c.rec);
    // Ends the capture before the checks, so their own output cannot mix with the text under test.
    std::string diag = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.wantError);
    std::string want;
    // The time in front of each line varies, so it is matched by pattern, while the message itself
    // is escaped and must match literally.
    for (const auto& line : c.wantDiagnostics)
      want += R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + escapeRegex(line) + "\n";
    // regex_match has to cover the whole text, so an extra line fails the test, and a case with no
    // diagnostics requires empty output.
    EXPECT_TRUE(std::regex_match(diag, std::regex(want))) << diag;
  }
}

// Covers a lookup that fails, as opposed to one that finds nothing. The name root is present in
// both files, so the errors can only come from the files being unreadable.
TEST(Validate, AccountLookupThatFailsNamesTheCall) {
  test::NsOptions o;
  o.passwd = "root:x:0:0:root:/root:/bin/sh\n";
  o.group = "root:x:0:\n";
  // With these capabilities root would ignore permission bits and still read the files after the
  // chmod to 0.
  o.dropDacCaps = true;
  auto r = test::runInNamespace(o, [] {
    ASSERT_EQ(::chmod("/etc/passwd", 0), 0);
    ASSERT_EQ(::chmod("/etc/group", 0), 0);
    // The error lines are the same as for an unknown name; only the diagnostic lines checked below
    // tell the two causes apart.
    EXPECT_EQ(errorOf(RuleSample{".*", "root", "root", 0, 0, ""}),
              keyError("RuleSample", "User", "usrnm") + "\n" + keyError("RuleSample", "Group", "grpnm"));
  });
  // Expects one line per lookup, user first, each naming the system call and the reason instead of
  // "unknown user".
  std::string want;
  for (std::string line :
       {"ValidateUsername: failed to find user 'root': getpwnam root: permission denied",
        "ValidateGroupname: failed to find group 'root': getgrnam root: permission denied"})
    want += R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + escapeRegex(line) + "\n";
  EXPECT_TRUE(std::regex_match(r.err, std::regex(want))) << r.err;
}

// Calls ValidateMode directly, so the parameter can vary without an option table for each
// combination.
TEST(Validate, ModeRuleParameters) {
  struct Case {
    FileMode mode;
    std::string_view param;
    bool pass;
  };
  const FileMode dir = text::kModeDir | 0750;
  // The sticky case passes "strict.notype" because that bit is not among the file-type bits.
  // "noextperms.strict" shows that word order does not matter. 01000 fails "strict.perm" but
  // passes plain "perm", which has no effect without strict.
  const Case cases[] = {
      {dir, "", true},
      {dir, "notype", true},  // without strict the words do nothing
      {dir, "strict", true},
      {dir, "strict.notype", false},
      {text::kModeSticky | 0777, "strict.notype", true},
      {text::kModeSticky | 0777, "noextperms.strict", false},
      {01777, "strict.notype.noextperms", true},  // octal 1000 is a plain bit, not sticky
      {0777, "strict.perm", true},
      {0, "strict.perm", true},
      {01000, "strict.perm", false},
      {dir, "strict.perm", false},
      {01000, "perm", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} {}", c.mode, c.param));
    FileMode m = c.mode;
    // ConstField takes pointers to the option and to the value, so both are locals that outlive
    // the call.
    OptionInfo info{"M", 'm', "m", "", kNoDefault, "", ""};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ValidateMode(ConstField{&info, &m}, c.param), c.pass);
    // Only the permission-bits refusal explains itself.
    const bool told = !c.pass && fmt::format(".{}.", c.param).find(".perm.") != std::string::npos;
    // The dots added around param make the search match a whole word: "perm" is found in
    // ".strict.perm.", but not inside "noextperms".
    EXPECT_EQ(::testing::internal::GetCapturedStderr().empty(), !told);
  }
  // The text reads as an octal mode, yet the rule goes by the field's type and refuses a string.
  std::string notInteger = "0644";
  OptionInfo info{"T", 't', "t", "", kNoDefault, "", ""};
  EXPECT_FALSE(ValidateMode(ConstField{&info, &notInteger}, ""));
}

// The mode options as a run parses them: the refusal quotes the value as written (from the
// command line or the environment) with its octal form and the way to write it.
TEST(Validate, ModeOptionsRefuseBitsBeyondThePermissions) {
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string wantError;       // "" when the group passes
    std::string wantDiagnostic;  // without its time
  };
  // These two pieces are shared by the expected messages. The hint about decimal numbers appears
  // only for values written without a leading 0.
  const std::string tail = "which has bits beyond 0o777; ";
  const std::string decimal =
      "a number without a leading 0 is decimal: write the mode in octal with a leading 0";
  // The accepted values all stay within 0o777: 416 is 0o640 and 0x1ff is 0o777. 660 is 512 + 148,
  // or 0o1224, so it has a bit too many. "-F" is reported as --dmode because the message uses the
  // long option name. 1000 has four digits, so its example is the fixed 0660 rather than its own
  // digits.
  const Case cases[] = {
      {{"permissions", "--fmode", "0640"}, {}, "", ""},
      {{"permissions", "--fmode", "0o640"}, {}, "", ""},
      {{"permissions", "--fmode", "416"}, {}, "", ""},
      {{"permissions", "--dmode", "0x1ff"}, {}, "", ""},
      {{"permissions", "--fmode", "660"},
       {},
       keyError("Perms", "Fmode", "fsmode"),
       "ValidateMode: --fmode 660 is the mode 0o1224, " + tail + decimal + ", as in 0660"},
      {{"permissions", "-F", "770"},
       {},
       keyError("Perms", "Dmode", "fsmode"),
       "ValidateMode: --dmode 770 is the mode 0o1402, " + tail + decimal + ", as in 0770"},
      {{"permissions", "--fmode", "01660"},
       {},
       keyError("Perms", "Fmode", "fsmode"),
       "ValidateMode: --fmode 01660 is the mode 0o1660, " + tail +
           "write the mode in octal with a leading 0, as in 0660"},
      {{"permissions"},
       {{"CRTWDN_PRMCK_FMODE", "660"}},
       keyError("Perms", "Fmode", "fsmode"),
       "ValidateMode: --fmode 660 (from CRTWDN_PRMCK_FMODE) is the mode 0o1224, " + tail + decimal +
           ", as in 0660"},
      {{"cull", "-a", "1h", "--dmode", "750"},
       {},
       keyError("Cull", "SumReportDmode", "fsmode"),
       "ValidateMode: --dmode 750 is the mode 0o1356, " + tail + decimal + ", as in 0750"},
      {{"cull", "-a", "1h", "-M", "1000"},
       {},
       keyError("Cull", "SumReportFmode", "fsmode"),
       "ValidateMode: --fmode 1000 is the mode 0o1750, " + tail + decimal + ", as in 0660"},
      {{"summary-report", "--mode", "0x3a4", "-p", "/tmp/x"},
       {},
       keyError("Summary", "Fmode", "fsmode"),
       "ValidateMode: --mode 0x3a4 is the mode 0o1644, " + tail +
           "write the mode in octal with a leading 0, as in 0660"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Args args;
    ParserSettings settings;
    // Answers from the case's own map, so just the variables listed there are visible to the
    // parser.
    settings.env = [&](std::string_view name) -> std::optional<std::string> {
      // The map compares std::string keys only, so the view is converted first.
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // Parsing succeeds even for the refused modes, as the parser accepts any well-formed number;
    // the width of the mode is the validator's concern.
    ASSERT_EQ(parseArgs(c.words, args, cli::subcommands(), settings).status, ParseStatus::Ok);
    ::testing::internal::CaptureStderr();
    std::string err;
    // The first word is the subcommand and decides which group is validated; exactly one of the
    // three matches in each case.
    if (c.words.front() == "permissions") err = errorOf(args.Perms);
    if (c.words.front() == "cull") err = errorOf(args.CullOld);
    if (c.words.front() == "summary-report") err = errorOf(args.Summary);
    std::string diag = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.wantError);
    const std::string want = c.wantDiagnostic.empty() ? ""
                                                      : R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                                                            escapeRegex(c.wantDiagnostic) + "\n";
    // An accepted mode has an empty pattern and so must write nothing at all.
    EXPECT_TRUE(std::regex_match(diag, std::regex(want))) << diag;
  }
}

// A refusal quotes the text of the parse that filled its record, which a copy of the record
// keeps: another parse in the same process (here from the environment, the same mode written
// otherwise) does not change it.
TEST(Validate, ModeRefusalQuotesTheParseOfItsOwnRecord) {
  auto parsed = [](std::vector<std::string> words, std::optional<std::string> envMode) {
    Args args;
    ParserSettings settings;
    settings.env = [envMode](std::string_view name) -> std::optional<std::string> {
      return name == "CRTWDN_PRMCK_FMODE" ? envMode : std::nullopt;
    };
    EXPECT_EQ(parseArgs(words, args, cli::subcommands(), settings).status, ParseStatus::Ok);
    return args;
  };
  const Args fromWords = parsed({"permissions", "--fmode", "660"}, std::nullopt);
  const Args fromEnv = parsed({"permissions"}, "0o1224");
  const Perms copied = fromWords.Perms;
  const std::pair<const Perms*, std::string> cases[] = {
      {&fromWords.Perms, "ValidateMode: --fmode 660 is the mode 0o1224, "},
      {&fromEnv.Perms, "ValidateMode: --fmode 0o1224 (from CRTWDN_PRMCK_FMODE) is the mode 0o1224, "},
      {&copied, "ValidateMode: --fmode 660 is the mode 0o1224, "},
  };
  for (const auto& [rec, want] : cases) {
    SCOPED_TRACE(want);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf(*rec), keyError("Perms", "Fmode", "fsmode"));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr(want));
  }
}

// Uses its own Validator, so the rules added here do not reach the process-wide one.
TEST(Validate, Registration) {
  Validator v;
  EXPECT_TRUE(v.RegisterValidation("mine", [](const ConstField&, std::string_view) { return true; }));
  EXPECT_FALSE(v.RegisterValidation("mine", [](const ConstField&, std::string_view) { return true; }));
  // A standard name is refused even though this validator holds no custom rule of that name.
  EXPECT_FALSE(v.RegisterValidation("gt", [](const ConstField&, std::string_view) { return true; }));
  EXPECT_FALSE(v.RegisterValidation("", [](const ConstField&, std::string_view) { return true; }));
  // Fields without rule lists always pass, whatever they hold.
  std::string empty;
  std::optional<Duration> absent;
  OptionInfo info{"F", 'f', "f", "", kNoDefault, "", ""};
  // The absent optional would fail under any list that does not begin with an omit word; with no
  // list, Struct skips the field before it looks at the value.
  EXPECT_TRUE(v.Struct(ConstGroup{"NoRules", {{&info, &empty}, {&info, &absent}}}));
}

}  // namespace
}  // namespace crate_warden::internal
