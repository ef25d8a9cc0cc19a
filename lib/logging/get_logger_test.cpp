// SPDX-License-Identifier: MIT
#include "lib/logging/get_logger.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "lib/logging/diagnostic.hpp"
#include "lib/logging/file_logger.hpp"
#include "lib/logging/multi_logger.hpp"
#include "lib/logging/test_sockets.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "tests/support/ns_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace crate_warden::logging {
namespace {

// A datagram socket standing in for journald or syslogd.
struct DgramListener : logtest::Listener {
  explicit DgramListener(const std::string& path) : Listener(path, SOCK_DGRAM) {}
};

// Isolation for a child that uses the system's own places: no journal, no /dev/log and an
// empty /var/log and home, none of which touch the host.
test::NsOptions isolated() {
  test::NsOptions o;
  // Covering /dev as a whole hides the host's /dev/log and lets a test put a socket, link or file
  // in its place.
  o.tmpfs = {{"/run/systemd"}, {"/dev"}, {"/var/log"}, {"/root"}};
  // Binding a socket does not create directories, and /run/systemd starts out empty.
  o.makeDirs = {"/run/systemd/journal"};
  o.run.timeout = std::chrono::seconds(60);
  return o;
}

// The datagram expected for a message on one line, with the fields in the order the logger sends
// them. A value with a line feed has another form, built by hand in the test below.
std::string journalEntry(std::string_view priority, std::string_view message) {
  return fmt::format("PRIORITY={}\nMESSAGE={}\nDOCUMENTATION={}\nSYSLOG_FACILITY=1\nSYSLOG_IDENTIFIER=Cratewarden\n",
                     priority, message, kJournalDocumentation);
}

TEST(SystemDLogger, SendsExactEntriesToTheJournalSocket) {
  test::runInNamespace(isolated(), [] {
    DgramListener journal{std::string(kJournalSocket)};
    ASSERT_TRUE(journal.ok());
    ASSERT_TRUE(journalAvailable());

    // Debug is on so that the choice itself produces the first datagram; the empty path list does
    // not matter once the journal answers.
    auto chosen = GetLogger(true, "Cratewarden", logFlags, {});
    ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
    EXPECT_EQ(chosen->type, LogJournald);
    Logger& log = *chosen->logger;
    EXPECT_EQ(journal.receive(),
              journalEntry("7", "logger initialized of type *logging.SystemDLogger with prefix Cratewarden"));

    // A value with a line feed goes in the length-prefixed form: name, LF, 64-bit LE length,
    // value, LF.
    const std::string twoLines = "first\nsecond";
    std::string lengthPrefixed = "PRIORITY=3\nMESSAGE\n";
    // The length is 12 (5 + 1 + 6 characters): the lowest byte comes first and holds 12, the other
    // seven are 0. This short form works for texts below 256 bytes.
    for (int i = 0; i < 8; ++i) lengthPrefixed += static_cast<char>(i == 0 ? twoLines.size() : 0);
    lengthPrefixed += twoLines + "\nDOCUMENTATION=" + std::string(kJournalDocumentation) +
                      "\nSYSLOG_FACILITY=1\nSYSLOG_IDENTIFIER=Cratewarden\n";
    struct Case {
      std::function<Result<void>()> call;
      std::string want;
    };
    const std::vector<Case> cases = {
        {[&] { return log.Info("main: Operation: {}", "cull"); }, journalEntry("6", "main: Operation: cull")},
        {[&] { return log.Warning("100% {}"); }, journalEntry("4", "100% {}")},
        {[&] { return log.Emerg("e"); }, journalEntry("0", "e")},
        {[&] { return log.Err(twoLines); }, lengthPrefixed},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      ASSERT_TRUE(c.call().has_value());
      EXPECT_EQ(journal.receive(), c.want);
    }
    // DoDebug takes effect on the running logger, so no datagram may arrive for the next message.
    ASSERT_TRUE(log.DoDebug(false).has_value());
    ASSERT_TRUE(log.Debug("hidden").has_value());
    EXPECT_EQ(journal.receive(200), "");
  });
}

TEST(SystemDLogger, UnreachableJournalEndsTheRunWithTheFatalStop) {
  auto o = isolated();
  // The child is expected to end through fatalStop with status 2 instead of returning from the
  // function.
  o.allowExit = true;
  auto r = test::runInNamespace(o, [] {
    // A socket file that nobody serves any more, as after journald died.
    { DgramListener stale{std::string(kJournalSocket)}; stale.keepFile(); }
    SystemDLogger log(false);
    (void)log.SetPrefix("Cratewarden");
    (void)log.Info("nobody listens");
    ADD_FAILURE() << "the run went on";
  });
  EXPECT_TRUE(r.exitedWith(2)) << test::describe(r);
  EXPECT_TRUE(RE2::FullMatch(r.err, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d could not send to Journald\n)"))
      << r.err;
}

// The system's own places: /dev/log as a socket, as a link to one, or as a regular file.
TEST(GetLogger, ChoosesSyslogWhenDevLogIsNotARegularFile) {
  test::runInNamespace(isolated(), [] {
    struct Case {
      std::string name;
      std::function<void()> make;
      LogType want;
    };
    // Declared outside the cases because the lambdas fill it and the loop reads from it; it must
    // stay alive until the logger's message is received.
    std::unique_ptr<DgramListener> daemon;
    const std::vector<Case> cases = {
        {"socket", [&] { daemon = std::make_unique<DgramListener>("/dev/log"); }, LogSyslog},
        {"link to socket",
         [&] {
           daemon = std::make_unique<DgramListener>("/run/systemd/syslog");
           ASSERT_EQ(::symlink("/run/systemd/syslog", "/dev/log"), 0);
         },
         LogSyslog},
        {"regular file", [] { test::writeFile("/dev/log", ""); }, LogFile},
    };
    // The path is cleared before each case, since bind and symlink fail on an existing name.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ::unlink("/dev/log");
      c.make();
      auto chosen = GetLogger(false, "Cratewarden", logFlags, {});
      ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
      EXPECT_EQ(chosen->type, c.want);
      if (c.want == LogSyslog) {
        ASSERT_TRUE(chosen->logger->Info("via {}", c.name).has_value());
        // 14 is facility 1 times 8 plus severity 6 (informational), the syslog priority of an Info
        // message.
        EXPECT_TRUE(RE2::FullMatch(daemon->receive(), R"(<14>.* Cratewarden\[\d+\]: via .*\n)"));
      }
      daemon.reset();
    }
  });
}

TEST(GetLogger, FileChoiceFollowsTheListOfPaths) {
  test::TempDir dir;
  LoggerEnvironment env;
  // No socket exists at this path, so the connection fails and the choice goes on to devLog.
  env.journalSocket = dir / "journal";
  env.devLog = dir / "devlog";
  test::writeFile(dir / "devlog", "");   // a regular file: no syslog
  test::writeFile(dir / "blocker", "");  // a file where a directory would have to be
  test::makeDirs(dir / "dirAsLog");

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    LogType wantType;
    std::string wantPath;
  };
  // Paths under blocker fail because a directory cannot be made below a regular file; dirAsLog
  // exists but cannot be opened for writing. Two cases end at second.log, and since log files are
  // appended to, each round with a file removes it so that the next finds no earlier line in it.
  const std::vector<Case> cases = {
      {"first, directory created", {dir / "new/sub/cw.log", dir / "second.log"}, LogFile, dir / "new/sub/cw.log"},
      {"first is cleaned", {dir / "x/../clean.log"}, LogFile, dir / "clean.log"},
      {"directory cannot be created", {dir / "blocker/cw.log", dir / "second.log"}, LogFile, dir / "second.log"},
      {"existing path cannot be opened", {dir / "dirAsLog", dir / "second.log"}, LogFile, dir / "second.log"},
      {"nothing works", {dir / "blocker/a.log", dir / "dirAsLog"}, LogStdout, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Debug on only where the debug line lands in a file rather than on standard error.
    auto chosen = GetLogger(c.wantType == LogFile, "Cratewarden", logFlags, c.paths, env);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
    EXPECT_EQ(chosen->type, c.wantType);
    if (c.wantType != LogFile) continue;
    auto* file = dynamic_cast<FileLogger*>(chosen->logger.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Path, c.wantPath);
    struct stat st {};
    ASSERT_EQ(::stat(c.wantPath.c_str(), &st), 0);
    // Testing that group and others have no rights, rather than for 0600 exactly, holds under any
    // umask.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // The debug line of the choice is the first line of the file.
    EXPECT_TRUE(RE2::FullMatch(
        test::readFile(c.wantPath),
        R"(\S+ \S+ Cratewarden \[DEBUG\] logger initialized of type \*logging\.FileLogger with prefix Cratewarden \n)"))
        << test::readFile(c.wantPath);
    ::unlink(c.wantPath.c_str());
  }
}

// What a run on a machine without journal and /dev/log does: a log file under /var/log, else
// in the home directory, lines with date, time, prefix and level, nothing on standard output.
TEST(MultiLogger, DefaultRunLogsToTheSystemLogFileThenToTheHomeDirectory) {
  for (bool blockVarLog : {false, true}) {
    SCOPED_TRACE(blockVarLog ? "/var/log blocked" : "/var/log usable");
    auto o = isolated();
    auto r = test::runInNamespace(o, [blockVarLog] {
      ::setenv("HOME", "/root", 1);
      if (blockVarLog) test::writeFile("/var/log/cratewarden", "");
      MultiLogger log(false, "Cratewarden");
      ASSERT_TRUE(log.AddDefaultLogger("default", logFlags, kDefaultLogPaths).has_value());
      ASSERT_TRUE(log.Setup().has_value());
      (void)log.Info("main: Operation: {}", "cull");
      (void)log.Debug("main: Done.");
      (void)log.Info("100% literal");
      ASSERT_TRUE(log.Shutdown().has_value());

      std::string want = blockVarLog ? "~/logs/cratewarden.log" : "/var/log/cratewarden/cratewarden.log";
      ASSERT_TRUE(path_helpers::RealPath(want).has_value());
      const std::string date = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
      EXPECT_TRUE(RE2::FullMatch(test::readFile(want), date + R"(Cratewarden \[INFO\] main: Operation: cull\n)" +
                                                           date + R"(Cratewarden \[INFO\] 100% literal\n)"))
          << test::readFile(want);
    });
    EXPECT_EQ(r.out, "");
  }
}

TEST(Diagnostic, LineFormatAndFatalStopRunsArmedCleanups) {
  EXPECT_EQ(detail::diagnosticText(logtest::fixedLocalTime(), "bad flag 100%"), "2026/12/04 09:05:07 bad flag 100%\n");

  test::NsOptions o;
  o.mountNs = false;
  o.allowExit = true;
  auto r = test::runInNamespace(o, [] {
    ArmedCleanup first([] { (void)::write(2, "first\n", 6); });
    ArmedCleanup disarmed([] { (void)::write(2, "disarmed\n", 9); });
    disarmed.disarm();
    {
      // Leaves scope before the stop: its destructor runs the function, so the text comes before
      // the diagnostic line and is not repeated afterwards.
      ArmedCleanup gone([] { (void)::write(2, "scope left\n", 11); });
    }
    ArmedCleanup second([] { (void)::write(2, "second\n", 7); });
    fatalStop("no command specified");
  });
  EXPECT_TRUE(r.exitedWith(2)) << test::describe(r);
  // The order follows the registry: scope end, then the message, then second before first (newest
  // first). The disarmed text must be missing, and since _exit skips the destructors of the armed
  // objects, neither of the two appears twice.
  EXPECT_TRUE(RE2::FullMatch(r.err, R"(scope left\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d no command specified\nsecond\nfirst\n)"))
      << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace crate_warden::logging
