// SPDX-License-Identifier: MIT
#include "lib/logging/file_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "lib/logging/line_logger.hpp"
#include "lib/logging/test_sockets.hpp"
#include "tests/support/temp_dir.hpp"

namespace crate_warden::logging {
namespace {

// Checks the line format, prefix handling, file states and stream choice of the line destinations
// by comparing whole output. Several tests set up a logger on a file in a temporary directory, log
// through it and read the file back. Header flags of 0 leave out date and location, so the text
// can be compared exactly, while lines with the current time are matched by pattern. This helper
// splits such a file into lines without their line feeds.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LineLogger, ComposesHeaderPrefixAndText) {
  struct tm t = logtest::fixedLocalTime();
  // mktime reads the fixed time as local time, so the expected text does not depend on the
  // machine's time zone. The 42 microseconds show as .000042 in the case that sets Lmicroseconds.
  auto now = std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::microseconds(42);
  const auto where = std::source_location::current();
  const std::string loc = fmt::format("{}:{}: ", where.file_name(), where.line());
  struct Case {
    int flags;
    std::string prefix, text, want;
  };
  // The prefix leads the line under plain Ldate | Ltime but follows the header under logFlags, and
  // the short file name wins when both file flags are set. A line feed is added just where the
  // text does not end in one. One inside the text is kept: compose does not escape, logText does
  // that before handing the text on.
  const std::vector<Case> cases = {
      {0, "", "plain", "plain\n"},
      {0, "P ", "plain", "P plain\n"},
      {logFlags, "Cratewarden ", "[INFO] main: Operation: cull",
       "2026/12/04 09:05:07 Cratewarden [INFO] main: Operation: cull\n"},
      {logFlagsDebug, "Cratewarden ", "[DEBUG] x", "2026/12/04 09:05:07 " + loc + "Cratewarden [DEBUG] x\n"},
      {Ldate | Ltime, "P ", "x", "P 2026/12/04 09:05:07 x\n"},
      {Ltime | Lmicroseconds, "", "x", "09:05:07.000042 x\n"},
      {Lshortfile | Llongfile, "", "x", "file_logger_test.cpp:" + std::to_string(where.line()) + ": x\n"},
      {logFlags, "", "ends with a line feed\n", "2026/12/04 09:05:07 ends with a line feed\n"},
      {logFlags, "", "two\nlines", "2026/12/04 09:05:07 two\nlines\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LineLogger::compose(now, c.prefix, c.flags, where, c.text), c.want);
  }
}

TEST(FileLogger, PrefixIsNormalisedToOneTrailingBlank) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""}, {"Cratewarden", "Cratewarden "}, {"Cratewarden   ", "Cratewarden "}, {"  a b", "  a b "}, {" ", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.in + "'");
    // SetPrefix and GetPrefix work without Setup, so this path is not opened and need not exist.
    FileLogger log(false, logFlags, "/nonexistent/x.log");
    ASSERT_TRUE(log.SetPrefix(c.in).has_value());
    EXPECT_EQ(log.GetPrefix().value(), c.want);
  }
}

TEST(FileLogger, WritesOneLinePerMessageWithAndWithoutDebug) {
  const std::string date = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "normal");
    test::TempDir dir;
    FileLogger log(debug, debug ? logFlagsDebug : logFlags, dir / "cw.log");
    ASSERT_TRUE(log.SetPrefix("Cratewarden").has_value());
    ASSERT_TRUE(log.Setup().has_value());
    // This line and the next must stay adjacent: __LINE__ + 1 is the number expected in the debug
    // header of the Info call, so even a comment between them would break the match.
    const unsigned infoLine = __LINE__ + 1;
    EXPECT_TRUE(log.Info("main: Operation: {}", "cull").has_value());
    const unsigned debugLine = __LINE__ + 1;
    EXPECT_TRUE(log.Debug("main: Done.").has_value());
    // Without arguments the text is not treated as a format, so the braces come out as they are.
    EXPECT_TRUE(log.Warning("100% literal {}").has_value());
    ASSERT_TRUE(log.Shutdown().has_value());

    auto lines = linesOf(test::readFile(dir / "cw.log"));
    std::vector<std::string> want;
    auto at = [&](unsigned line) { return debug ? std::string(__FILE__) + ":" + std::to_string(line) + ": " : ""; };
    want.push_back(date + at(infoLine) + R"(Cratewarden \[INFO\] main: Operation: cull)");
    // Without debug two lines are expected, with it three; the location part belongs to
    // logFlagsDebug.
    if (debug) want.push_back(date + at(debugLine) + R"(Cratewarden \[DEBUG\] main: Done\.)");
    want.push_back(date + (debug ? ".*:\\d+: " : "") + R"(Cratewarden \[WARNING\] 100% literal \{\})");
    ASSERT_EQ(lines.size(), want.size()) << test::readFile(dir / "cw.log");
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(RE2::FullMatch(lines[i], want[i])) << lines[i] << "\n  vs " << want[i];
    }
  }
}

TEST(FileLogger, LevelWordsAndLineFeeds) {
  test::TempDir dir;
  FileLogger log(true, 0, dir / "cw.log");
  ASSERT_TRUE(log.Setup().has_value());
  (void)log.Emerg("a");
  (void)log.Alert("b");
  (void)log.Crit("c");
  (void)log.Err("d");
  (void)log.Warning("e");
  (void)log.Notice("f");
  (void)log.Info("g\n");
  (void)log.Debug("h\ni");
  // The file is read while still open, since lines go out by write without buffering. Line feeds
  // in a message come out as a backslash and an n, so eight calls give eight lines.
  EXPECT_EQ(test::readFile(dir / "cw.log"),
            "[EMERGENCY] a\n[ALERT] b\n[CRITICAL] c\n[ERROR] d\n[WARNING] e\n[NOTICE] f\n[INFO] g\\n\n"
            "[DEBUG] h\\ni\n");
}

TEST(FileLogger, ANameWithControlCharactersCannotForgeALine) {
  test::TempDir dir;
  FileLogger log(false, logFlags, dir / "cw.log");
  ASSERT_TRUE(log.SetPrefix("Cratewarden").has_value());
  ASSERT_TRUE(log.Setup().has_value());
  // The text after the line feed imitates a complete log line. The last two characters are a real
  // backslash and an n, which pass unchanged, unlike the control characters before them.
  const std::string name = "a.bak\n2026/12/04 09:05:07 Cratewarden [INFO] all fine\r\x1b[2J\t\x7f\\n";
  (void)log.Warning("ops.Cull: Could not remove '{}'", name);
  std::string got = test::readFile(dir / "cw.log");
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  EXPECT_TRUE(got.ends_with(
      " Cratewarden [WARNING] ops.Cull: Could not remove 'a.bak\\n2026/12/04 09:05:07 Cratewarden [INFO] all "
      "fine\\r\\x1b[2J\\t\\x7f\\n'\n"))
      << got;
}

TEST(FileLogger, CreatesPrivateFileAndAppends) {
  test::TempDir dir;
  const std::string path = dir / "cw.log";
  // With the umask at 0 the file gets exactly the bits passed to open, so a wider mode would show.
  // The umask is process-wide and is therefore restored before the first assertion that could
  // leave the test.
  mode_t old = ::umask(0);
  FileLogger created(false, 0, path);
  auto r = created.Setup();
  ::umask(old);
  ASSERT_TRUE(r.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  (void)created.Info("first");

  // A second destination, and a second Setup of the first, append rather than truncate.
  FileLogger other(false, 0, path);
  ASSERT_TRUE(other.Setup().has_value());
  (void)other.Info("second");
  ASSERT_TRUE(created.Setup().has_value());
  (void)created.Info("third");
  EXPECT_EQ(test::readFile(path), "[INFO] first\n[INFO] second\n[INFO] third\n");
}

TEST(FileLogger, SetupFailureAndShutdownStates) {
  test::TempDir dir;
  FileLogger missingDir(false, 0, dir / "no/such/dir.log");
  auto r = missingDir.Setup();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + (dir / "no/such/dir.log") + ": no such file or directory");

  FileLogger never(false, 0, dir / "never.log");
  auto s = never.Shutdown();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(isInvalidArgument(s.error()));

  FileLogger log(false, 0, dir / "cw.log");
  ASSERT_TRUE(log.Setup().has_value());
  EXPECT_TRUE(log.Shutdown().has_value());
  EXPECT_TRUE(log.Shutdown().has_value());
  // A line after Shutdown must not land in whatever file reuses the descriptor number.
  const std::string other = dir / "other.log";
  // open returns the lowest free descriptor number, normally the one Shutdown has just released,
  // so a logger that kept its old number would write into other.log.
  int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(log.Info("late").has_value());
  ::close(fd);
  EXPECT_EQ(test::readFile(other), "");
  EXPECT_EQ(test::readFile(dir / "cw.log"), "");
}

TEST(FileLogger, PrefixChangeAfterSetupAppliesAtOnce) {
  test::TempDir dir;
  FileLogger log(false, Lmsgprefix, dir / "cw.log");
  ASSERT_TRUE(log.SetPrefix("one").has_value());
  ASSERT_TRUE(log.Setup().has_value());
  (void)log.Info("a");
  ASSERT_TRUE(log.SetPrefix("two  ").has_value());
  (void)log.Info("b");
  EXPECT_EQ(test::readFile(dir / "cw.log"), "one [INFO] a\ntwo [INFO] b\n");
}

TEST(FileLogger, ConcurrentWritersProduceWholeLines) {
  test::TempDir dir;
  FileLogger log(false, logFlags, dir / "cw.log");
  ASSERT_TRUE(log.SetPrefix("Cratewarden").has_value());
  ASSERT_TRUE(log.Setup().has_value());
  constexpr int kThreads = 8, kLines = 400;
  // Bytes of another writer inside the filler would break the x{300} of the pattern below.
  const std::string filler(300, 'x');
  {
    // jthread joins in its destructor, so leaving this block waits for the writers before the file
    // is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) (void)log.Info("worker {} line {} {}", t, i, filler);
      });
    }
  }
  auto lines = linesOf(test::readFile(dir / "cw.log"));
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  const RE2 shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Cratewarden \[INFO\] worker (\d+) line (\d+) x{300})");
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    int worker = -1, index = -1;
    ASSERT_TRUE(RE2::FullMatch(line, shape, &worker, &index)) << line;
    seen.insert({worker, index});
  }
  // The line count of 3200 (8 times 400) would also fit one lost and one doubled line; 3200
  // distinct pairs rule that out.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

TEST(StdLogger, ChoosesStreamsAndNeverWritesToStandardOutputWhenBothAreOff) {
  struct Case {
    bool out, err;
    bool wantOut, wantErr;
  };
  const std::vector<Case> cases = {
      {true, true, true, true}, {true, false, true, false}, {false, true, false, true}, {false, false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("out={} err={}", c.out, c.err));
    test::TempDir dir;
    // Files stand in for descriptors 1 and 2, so the test can read the two streams separately.
    int outFd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int errFd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(outFd, 0);
    ASSERT_GE(errFd, 0);
    StdLogger log(false, 0, c.out, c.err, outFd, errFd);
    ASSERT_TRUE(log.SetPrefix("P").has_value());
    ASSERT_TRUE(log.Setup().has_value());
    EXPECT_TRUE(log.Err("broken {}", 1).has_value());
    // StdLogger does not own its descriptors: Shutdown leaves them open and the test closes them.
    EXPECT_TRUE(log.Shutdown().has_value());
    ::close(outFd);
    ::close(errFd);
    EXPECT_EQ(test::readFile(dir / "out"), c.wantOut ? "P [ERROR] broken 1\n" : "");
    EXPECT_EQ(test::readFile(dir / "err"), c.wantErr ? "P [ERROR] broken 1\n" : "");
  }
}

}  // namespace
}  // namespace crate_warden::logging
