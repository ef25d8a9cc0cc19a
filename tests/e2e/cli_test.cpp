// SPDX-License-Identifier: MIT
// The built binary from the outside: what reaches standard output, standard error, the log
// file and the exit status.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "version/version.hpp"

namespace crate_warden {
namespace {

using test::RunResult;

// The parser's message is compared as a whole, so a command added or renamed must be changed here
// too. Aliases the binary accepts, such as prune or hash, are not part of the list.
const std::string kAllCommands =
    "check-file-age, check-filehandlers, check-min-usage, check-mount, check-uptime, checksum, cull, "
    "permissions or summary-report";

// Reads from the source tree through a path fixed at compile time, so the tests need that tree
// when they run and not just when they are built.
std::string golden(const std::string& name) {
  return test::readFile(std::string(CW_SOURCE_DIR) + "/tests/e2e/testdata/" + name);
}

// The message, then the same text once more as a diagnostic line.
void expectFatal(const RunResult& r, const std::string& message) {
  EXPECT_TRUE(r.exitedWith(2)) << test::describe(r);
  EXPECT_EQ(r.out, "");
  // Messages contain characters special to a regular expression, so each gets a backslash:
  // "(expected bool)" becomes "\(expected bool\)". In the replacement, $& stands for the matched
  // character. That leaves the time stamp as the sole part matched by pattern.
  std::regex want(std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n" +
                  R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                  std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n");
  EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
}

TEST(Cli, ParserOutcomes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    std::string message;
  };
  // Giving no command is a hint with status 0, a wrong one is fatal with 2. "cul" is close enough
  // to a command for a suggestion, "xyzzy" gets the list. -a is unknown before check-file-age
  // because it belongs to the command and not to the root. The bad CRTWDN_CULL_AGE stops even
  // check-uptime, so variables of other commands are parsed as well.
  const Case cases[] = {
      {{}, {}, 0, "Please specify one command of: " + kAllCommands},
      {{"-v"}, {}, 0, "Please specify one command of: " + kAllCommands},
      {{"cul"}, {}, 2, "Unknown command `cul', did you mean `cull'?"},
      {{"xyzzy"}, {}, 2, "Unknown command `xyzzy'. Please specify one command of: " + kAllCommands},
      {{"-a", "90m", "check-file-age"}, {}, 2, "unknown flag `a'"},
      {{"check-uptime", "-t", "1h"},
       {"CRTWDN_CULL_AGE=7y"},
       2,
       "invalid argument for flag `-a, --age' (expected time.Duration): time: unknown unit \"y\" in duration "
       "\"7y\""},
      {{"check-mount", "-t", "nfs"},
       {},
       2,
       "Invalid value `nfs' for option `-t, --ceph-type'. Allowed values are: rbd, cephfs or s3"},
      {{"checksum"},
       {"CRTWDN_DEBUG=yes"},
       2,
       "invalid argument for flag `-d, --debug' (expected bool): strconv.ParseBool: parsing \"yes\": invalid "
       "syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = test::runBinary(c.args, c.env);
    // The fatal rows print their message twice, the second time with a time stamp; the rows with
    // status 0 print it once and without one.
    if (c.exit == 2) {
      expectFatal(r, c.message);
    } else {
      EXPECT_TRUE(r.exitedWith(c.exit)) << test::describe(r);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.message + "\n");
    }
  }
}

// No subcommand takes a plain word: a word that is no option and no option's value stops every
// one of them with the fatal stop, before anything runs (nothing logged, nothing printed on
// standard output), also behind "--". Help still wins.
TEST(Cli, AWordAfterTheCommandStopsEveryCommand) {
  // prune is in the list besides cull, so that a command reached through its alias is covered as
  // well.
  for (const char* command : {"check-file-age", "check-filehandlers", "check-min-usage", "check-mount",
                              "check-uptime", "checksum", "cull", "permissions", "summary-report", "prune"}) {
    SCOPED_TRACE(command);
    test::TempDir logDir("cw_e2e_log");
    test::TempDir home("cw_e2e_home");
    test::NsOptions ns;
    ns.binds.push_back({logDir.path(), "/var/log"});
    ns.run.env = {"HOME=" + home.path()};
    // -d is a switch without a value, so the path after it is a plain word and not its argument.
    expectFatal(test::runBinaryInNamespace(ns, {command, "-d", "/srv/other/tree", "-h2"}),
                "unexpected argument `/srv/other/tree'");
    expectFatal(test::runBinaryInNamespace(ns, {command, "--", "--debug"}), "unexpected argument `--debug'");
    // Both places are scratch directories given to the run, /var/log through the bind and HOME
    // through the environment, so a log begun in either would show up here.
    EXPECT_FALSE(std::filesystem::exists(logDir / "cratewarden")) << "the run logged";
    EXPECT_FALSE(std::filesystem::exists(home / "logs")) << "the run logged";
  }
  // 24h is the value of --age and passes; "extra" is the first word that belongs to nothing. When
  // there are several, as in the next line, the first one is named.
  expectFatal(test::runBinary({"check-file-age", "--age", "24h", "extra"}), "unexpected argument `extra'");
  expectFatal(test::runBinary({"check-uptime", "-t", "1h", "one", "two"}), "unexpected argument `one'");
  RunResult help = test::runBinary({"cull", "/srv/other/tree", "--help"});
  EXPECT_TRUE(help.exitedWith(0)) << test::describe(help);
  EXPECT_TRUE(help.out.starts_with("Usage:\n  crate_warden [OPTIONS] cull [cull-OPTIONS]\n")) << help.out;
}

TEST(Cli, HelpOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  };
  // The position of the help option selects the text: before the command it gives the root help,
  // after it the command's own. Asking through the alias prune shows the page of cull.
  const Case cases[] = {
      {{"--help"}, "help_root.txt"},
      {{"-d", "-h", "cull"}, "help_root.txt"},
      {{"cull", "--help"}, "help_cull.txt"},
      {{"prune", "-a", "1h", "-h"}, "help_cull.txt"},
  };
  for (const auto& c : cases) {
    // The variable set below holds a value that is fatal in ParserOutcomes, yet each row must
    // print help and succeed, so a broken environment cannot keep a user from reading the help.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Standard input is not a terminal here, so the text is 80 columns wide.
    RunResult r = test::runBinary(c.args, {"CRTWDN_CULL_AGE=7y"});
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_EQ(r.out, golden(c.golden));
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, HelpFollowsTheTerminalWidthOfStandardInput) {
  if (!std::filesystem::exists("/usr/bin/script") || !std::filesystem::exists("/usr/bin/stty"))
    GTEST_SKIP() << "needs script(1) and stty(1) to give the binary a terminal";
  test::RunOptions options;
  options.env = {"PATH=/usr/bin:/bin", "TERM=dumb"};
  // script(1) runs the command on a pseudo terminal, which becomes the standard input the binary
  // measures. The width has to be set first, in the same shell, and exec then puts the binary in
  // the shell's place.
  RunResult r = test::runProgram(
      {"/usr/bin/script", "-qec", "stty cols 60; exec " + test::crateWardenBinary() + " --help", "/dev/null"},
      options);
  ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
  std::string out;
  // The terminal turns each line feed into a carriage return and a line feed. Without removing the
  // former, the search below would not match and each line would measure one column too wide.
  for (char c : r.out)
    if (c != '\r') out += c;
  EXPECT_NE(out.find("\n  -d, --debug          If specified, enable debug logging.\n"), std::string::npos)
      << out;
  std::size_t start = 0;
  // Walks the text line by line. If the last line has no line feed, its end is the end of the
  // text, and start then passes the size and ends the loop.
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    EXPECT_LE(end - start, 60u) << out.substr(start, end - start);
    start = end + 1;
  }
}

TEST(Cli, VersionTextsEndTheRunBeforeLogging) {
  // The expected texts come from the same version code linked into this test, so a new version
  // number needs no change here.
  auto info = version::Version();
  ASSERT_TRUE(info) << info.error().text();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // -v needs a command to print the version: alone it ends in the hint seen in ParserOutcomes.
  // Together with -V the short text is still printed once, and --detail is accepted after the
  // command too.
  const Case cases[] = {
      {{"-v", "cull"}, info->Short() + "\n"},
      {{"-v", "-V", "cull"}, info->Short() + "\n"},
      {{"checksum", "--detail"}, info->Detail() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = test::runBinary(c.args);
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// Runs that get as far as the logger: /var/log is a private directory, so the log file lands
// where the test can read it and never in the machine's own log.
struct LoggedRun {
  RunResult result;
  std::string log;
};

// Runs the binary with its own /var/log and HOME and returns copies of what it left. The log must
// be read before returning, since both directories are local and vanish at the end of the
// function. `env` is taken by value because HOME is appended to the caller's list. Without a log
// file the string stays empty.
LoggedRun runLogged(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  test::TempDir logDir("cw_e2e_log");
  test::TempDir home("cw_e2e_home");
  test::NsOptions ns;
  ns.binds.push_back({logDir.path(), "/var/log"});
  env.push_back("HOME=" + home.path());
  ns.run.env = env;
  LoggedRun lr{test::runBinaryInNamespace(ns, args), ""};
  std::string logFile = logDir / "cratewarden/cratewarden.log";
  if (std::filesystem::exists(logFile)) lr.log = test::readFile(logFile);
  return lr;
}

TEST(Cli, ChecksumPrintsItsGroupAndSucceeds) {
  auto lr = runLogged({"checksum"});
  EXPECT_TRUE(lr.result.exitedWith(0)) << test::describe(lr.result);
  EXPECT_EQ(lr.result.out,
            "(internal.Cksum) {\n"
            " CfgPath: (string) (len=28) \"/etc/crate_warden_cksum.toml\"\n"
            "}\n"
            "OK: Completed successfully. All defined checks pass.\n");
  EXPECT_EQ(lr.result.err, "");
  EXPECT_NE(lr.log.find("main: Cratewarden version "), std::string::npos) << lr.log;
  EXPECT_NE(lr.log.find("main: Operation: checksum"), std::string::npos) << lr.log;
  EXPECT_EQ(lr.log.find("Initialized with args:"), std::string::npos) << "debug lines without --debug";

  // The option's value arrives with its own quotes and an escaped one inside, and is unquoted
  // before use: what remains is /tmp/a"b, 8 characters, which the dump prints with the inner quote
  // escaped again.
  auto quoted = runLogged({"hash", "--config", "\"/tmp/a\\\"b\""});
  EXPECT_TRUE(quoted.result.exitedWith(0)) << test::describe(quoted.result);
  EXPECT_TRUE(
      quoted.result.out.starts_with("(internal.Cksum) {\n CfgPath: (string) (len=8) \"/tmp/a\\\"b\"\n}\n"))
      << quoted.result.out;
}

TEST(Cli, InvalidRootOptionsEndWithStatusThreeAndALogLine) {
  // The path lacks a trailing slash and does not exist, which fails the 'dirpath' rule; the same
  // path with a slash is accepted at the end of this test, so the directory need not exist.
  // Nothing is printed on standard output, and the reason is found in the log.
  auto lr = runLogged({"--chroot", "/nonexistent/dir", "checksum"});
  EXPECT_TRUE(lr.result.exitedWith(3)) << test::describe(lr.result);
  EXPECT_EQ(lr.result.out, "");
  EXPECT_NE(lr.log.find("main: Received error validating root-level arguments: Key: 'Common.ChrootRoot' "
                        "Error:Field validation for 'ChrootRoot' failed on the 'dirpath' tag"),
            std::string::npos)
      << lr.log;

  // Every root option alike (as the manual page's EXIT STATUS says).
  for (const auto& [option, tag] : {std::pair{"--chroot=", "'ChrootRoot' failed on the 'dirpath' tag"},
                                    std::pair{"--timeout=0s", "'Timeout' failed on the 'gt' tag"}}) {
    SCOPED_TRACE(option);
    auto other = runLogged({option, "cull", "-a", "1h"});
    EXPECT_TRUE(other.result.exitedWith(3)) << test::describe(other.result);
    EXPECT_EQ(other.result.out, "");
    EXPECT_NE(other.log.find(tag), std::string::npos) << other.log;
  }

  auto slash = runLogged({"--chroot", "/nonexistent/dir/", "checksum"});
  EXPECT_TRUE(slash.result.exitedWith(0)) << test::describe(slash.result);
}

TEST(Cli, OperationErrorsEndUnknown) {
  // -d is there for the dump searched for at the end, which is logged in debug mode only. The
  // alias is resolved before logging: the run is started as prune, but its log lines say cull.
  auto lr = runLogged({"prune", "-a", "1h", "-d", "-p", "("});
  EXPECT_TRUE(lr.result.exitedWith(3)) << test::describe(lr.result);
  EXPECT_EQ(lr.result.out, "UNKNOWN: error parsing regexp: missing ): (\n");
  EXPECT_NE(lr.log.find("main: Operation: cull"), std::string::npos) << lr.log;
  EXPECT_NE(
      lr.log.find(
          "main: Received error when running subcommand 'cull' with args internal.Cull{MaxAge:1h0m0s, "),
      std::string::npos)
      << lr.log;
  // The multi-line dump stays one line of the log file, its line feeds escaped.
  EXPECT_NE(lr.log.find(R"(Initialized with args:\n(internal.Args) {\n Common: (internal.Common) {\n)"),
            std::string::npos)
      << lr.log;
}

// Modes as administrators write them: with the leading 0 of chmod, with 0o, or as the plain
// number 416. Without the 0, "660" is decimal (0o1224): refused by the operation, which says
// why on standard error, and nothing is written.
// A pattern that does not compile reads the same in every command that takes one, and ends the
// run before it looks at any tree.
TEST(Cli, BadPatternsReadAlikeInEveryCommand) {
  test::TempDir dir;
  const std::string root = dir.path() + "/";
  // The file and user patterns are covered, including those that matter just with --per-account or
  // -k, so a pattern must be compiled even where a different option brings it into play.
  const std::vector<std::vector<std::string>> runs = {
      {"check-file-age", "-a", "1h", "-p", "("},
      {"check-file-age", "-a", "1h", "--per-account", "--usr-ptrn", "("},
      {"cull", "-a", "1h", "-p", "("},
      {"cull", "-a", "1h", "-k", "-p", "("},
      {"permissions", "--usr-ptrn", "("},
      {"permissions", "-k", "--file-ptrn", "("},
  };
  // Each list is copied, since the root options have to be inserted in front of the command.
  for (auto args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    args.insert(args.begin(), {"--chroot", root});
    auto lr = runLogged(args);
    EXPECT_TRUE(lr.result.exitedWith(3)) << test::describe(lr.result);
    EXPECT_EQ(lr.result.out, "UNKNOWN: error parsing regexp: missing ): (\n");
  }
}

TEST(Cli, ModeOptionsTakeOnlyPermissionBits) {
  test::TempDir dir;
  const std::string root = dir / "chroot/", report = dir / "perms.report", summary = dir / "stats.txt";
  test::makeDirs(root);
  // The account pattern matches nobody, so an accepted mode ends in OK without a report being
  // written, and the rows differ in the mode alone.
  const std::vector<std::string> perms = {"-c", root,  "permissions", "-n", "-p", "^no-such-account-cw$",
                                          "-r", report};
  const std::vector<std::string> cull = {"-c", root, "cull", "-a", "1h", "-k"};
  const std::vector<std::string> sum = {"-c", root, "summary-report", "-q", "-g", "root", "-p", summary};
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // The validation text names the field, not the option; the option is named in the diagnostic on
  // standard error, whose common part follows below.
  auto key = [](const std::string& ns, const std::string& field) {
    return "UNKNOWN: Key: '" + ns + "." + field + "' Error:Field validation for '" + field +
           "' failed on the 'fsmode' tag\n";
  };
  const std::string decimal =
      ", which has bits beyond 0o777; a number without a leading 0 is decimal: write the mode in octal "
      "with a leading 0, as in ";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    std::string out;
    std::string diagnostic;  // "" when none
  };
  const std::string cullOK = "OK: There are no matching files under " + root + " older than 1h0m0s.\n";
  const std::string done = "OK: Completed successfully. All defined checks pass.\n";
  const std::string permsOK = done;
  // 416 is accepted because it equals 0o640 (6*64 + 4*8). 660 is 512 + 2*64 + 2*8 + 4, so 0o1224,
  // which exceeds 0o777. The diagnostic uses the long option name even for -F, and adds the
  // variable when the value came from there. 0o1660 is already octal, so its text leaves out the
  // remark about decimal numbers.
  const std::vector<Case> cases = {
      {with(perms, {"--fmode", "0640"}), {}, 0, permsOK, ""},
      {with(perms, {"--fmode", "0o640"}), {}, 0, permsOK, ""},
      {with(perms, {"--fmode", "416", "--dmode", "0770"}), {}, 0, permsOK, ""},
      {with(perms, {"--fmode", "660"}),
       {},
       3,
       key("Perms", "Fmode"),
       "ValidateMode: --fmode 660 is the mode 0o1224" + decimal + "0660"},
      {with(perms, {"-F", "770"}),
       {},
       3,
       key("Perms", "Dmode"),
       "ValidateMode: --dmode 770 is the mode 0o1402" + decimal + "0770"},
      {perms,
       {"CRTWDN_PRMCK_FMODE=660"},
       3,
       key("Perms", "Fmode"),
       "ValidateMode: --fmode 660 (from CRTWDN_PRMCK_FMODE) is the mode 0o1224" + decimal + "0660"},
      {with(perms, {"--fmode", "0o1660"}),
       {},
       3,
       key("Perms", "Fmode"),
       "ValidateMode: --fmode 0o1660 is the mode 0o1660, which has bits beyond 0o777; write the mode in "
       "octal with a leading 0, as in 0660"},
      {with(cull, {"-M", "0o640", "-m", "0750"}), {}, 0, cullOK, ""},
      {with(cull, {"--dmode", "750"}),
       {},
       3,
       key("Cull", "SumReportDmode"),
       "ValidateMode: --dmode 750 is the mode 0o1356" + decimal + "0750"},
      {with(sum, {"--mode", "640"}),
       {},
       3,
       key("Summary", "Fmode"),
       "ValidateMode: --mode 640 is the mode 0o1200" + decimal + "0640"},
      {with(sum, {"--mode", "0640"}), {}, 0, done, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    // Accepted summary rows write this file. Without removing it, a later row that is refused
    // would find the old one and fail the check on its existence.
    std::filesystem::remove(summary);
    auto lr = runLogged(c.args, c.env);
    EXPECT_TRUE(lr.result.exitedWith(c.exit)) << test::describe(lr.result);
    EXPECT_EQ(lr.result.out, c.out);
    // Without a diagnostic the pattern is empty and matches nothing but empty standard error, so
    // the accepted rows also prove that no warning was printed.
    const std::string want =
        c.diagnostic.empty()
            ? ""
            : R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                  std::regex_replace(c.diagnostic, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n";
    EXPECT_TRUE(std::regex_match(lr.result.err, std::regex(want))) << lr.result.err;
    // args[2] is the command, because each list starts with -c and its value; a new row must keep
    // that order.
    EXPECT_EQ(std::filesystem::exists(summary), c.exit == 0 && c.args[2] == "summary-report");
    EXPECT_FALSE(std::filesystem::exists(report)) << "no account, no report";
  }
}

TEST(Cli, DebugFromAnEmptyVariable) {
  auto lr = runLogged({"checksum"}, {"CRTWDN_DEBUG="});
  EXPECT_TRUE(lr.result.exitedWith(0)) << test::describe(lr.result);
  // The dump of the options is a debug line, absent from the log of a plain checksum run, so
  // finding it shows both the value and that debug logging is on.
  EXPECT_NE(lr.log.find("  DoDebug: (bool) true,"), std::string::npos) << lr.log;
}

}  // namespace
}  // namespace crate_warden
