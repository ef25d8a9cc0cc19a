// SPDX-License-Identifier: MIT
#include "lib/logging/syslog_logger.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "lib/logging/test_sockets.hpp"
#include "tests/support/ns_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace crate_warden::logging {
namespace {

using logtest::Listener;

// Runs SyslogLogger against listening Unix sockets in temporary directories and checks the exact
// bytes that arrive. A Listener plays the daemon, and this helper points the logger at its path
// with a shorter send timeout than the default. Tests that expect the fatal stop run the logger
// through test::runInNamespace and then examine the exit code and standard error, because that
// stop ends the process.
SyslogOptions at(const std::vector<std::string>& paths, int timeoutMs = 2000) {
  SyslogOptions o;
  o.socketPaths = paths;
  o.sendTimeout = std::chrono::milliseconds(timeoutMs);
  return o;
}

// Matches any time, as the tests that use it log at the current one. The day's first place may be
// a space, as in "Jan  5".
const std::string kStamp = R"([A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d)";

TEST(SyslogLogger, ComposesTheLocalSyslogLine) {
  struct tm t = logtest::fixedLocalTime();
  struct Case {
    int priority, month, day;
    std::string text, want;
  };
  // The cases cover a padded one-digit day, a final line feed that must not be doubled, an inner
  // one that compose leaves alone because escaping happens in logText, and an empty text.
  const std::vector<Case> cases = {
      {14, 0, 5, "hello", "<14>Jan  5 09:05:07 Cratewarden[42]: hello\n"},
      {11, 11, 14, "ends\n", "<11>Dec 14 09:05:07 Cratewarden[42]: ends\n"},
      {8, 5, 30, "a\nb", "<8>Jun 30 09:05:07 Cratewarden[42]: a\nb\n"},
      {15, 1, 1, "", "<15>Feb  1 09:05:07 Cratewarden[42]: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // tm_mon counts from zero, so 11 is December and 0 is January.
    t.tm_mon = c.month;
    t.tm_mday = c.day;
    EXPECT_EQ(SyslogLogger::compose(c.priority, t, "Cratewarden", 42, c.text), c.want);
  }
}

TEST(SyslogLogger, SendsEachLevelOnItsOwnConnectionWithItsPriority) {
  test::TempDir dir;
  Listener daemon(dir / "log", SOCK_DGRAM);
  ASSERT_TRUE(daemon.ok());
  // The first path does not exist, so every connection has to move on to the second.
  SyslogLogger log(true, at({dir / "missing", dir / "log"}));
  // SetPrefix already connects, since it runs Shutdown and Setup; the explicit Setup after it
  // replaces open connections.
  ASSERT_TRUE(log.SetPrefix("Cratewarden").has_value());
  ASSERT_TRUE(log.Setup().has_value());
  EXPECT_EQ(log.GetPrefix().value(), "Cratewarden");

  struct Case {
    std::function<Result<void>()> call;
    int priority;
    std::string text;
  };
  // The texts are regular expressions, hence the escaped braces. Err gets no arguments there, and
  // its "{}" must arrive literally. Priorities run from 8 + 0 for Emerg to 8 + 7 for Debug.
  const std::vector<Case> cases = {
      {[&] { return log.Emerg("e"); }, 8, "e"},
      {[&] { return log.Alert("a {}", 1); }, 9, "a 1"},
      {[&] { return log.Crit("c"); }, 10, "c"},
      {[&] { return log.Err("100% {}"); }, 11, "100% \\{\\}"},
      {[&] { return log.Warning("w"); }, 12, "w"},
      {[&] { return log.Notice("n"); }, 13, "n"},
      {[&] { return log.Info("ends with a line feed\n"); }, 14, "ends with a line feed"},
      {[&] { return log.Debug("d"); }, 15, "d"},
  };
  const std::string pid = std::to_string(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    ASSERT_TRUE(c.call().has_value());
    // Reading after each call ties the datagram to its case.
    std::string got = daemon.receive();
    std::string want = "<" + std::to_string(c.priority) + ">" + kStamp + " Cratewarden\\[" + pid + "\\]: " + c.text + "\n";
    EXPECT_TRUE(RE2::FullMatch(got, want)) << got;
  }
  EXPECT_TRUE(log.Shutdown().has_value());
  // A second Shutdown finds every descriptor at -1 and has nothing to close, which counts as
  // success.
  EXPECT_TRUE(log.Shutdown().has_value());
}

TEST(SyslogLogger, ANameWithControlCharactersCannotForgeAMessage) {
  test::TempDir dir;
  Listener daemon(dir / "log", SOCK_DGRAM);
  ASSERT_TRUE(daemon.ok());
  SyslogLogger log(false, at({dir / "log"}));
  ASSERT_TRUE(log.SetPrefix("Cratewarden").has_value());
  ASSERT_TRUE(log.Setup().has_value());
  // The argument imitates a complete syslog line after a line feed, with a priority and tag of its
  // own.
  ASSERT_TRUE(log.Warning("gone '{}'", "x\n<11>Dec 14 09:05:07 Cratewarden[1]: forged\r\x1b[0m\x01").has_value());
  ASSERT_TRUE(log.Info("two\nlines\n").has_value());
  std::string got = daemon.receive();
  EXPECT_TRUE(got.ends_with(
      R"(]: gone 'x\n<11>Dec 14 09:05:07 Cratewarden[1]: forged\r\x1b[0m\x01')"
      "\n"))
      << got;
  // The only real line feed left is the one that ends the message.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  got = daemon.receive();
  EXPECT_TRUE(got.ends_with(R"(]: two\nlines)" "\n")) << got;
}

TEST(SyslogLogger, DebugOffLeavesNoTraceAndPrefixChangeRetags) {
  test::TempDir dir;
  Listener daemon(dir / "log", SOCK_DGRAM);
  ASSERT_TRUE(daemon.ok());
  SyslogLogger log(false, at({dir / "log"}));
  ASSERT_TRUE(log.SetPrefix("Old").has_value());
  ASSERT_TRUE(log.Setup().has_value());
  ASSERT_TRUE(log.Debug("hidden {}", 1).has_value());
  // Changed while connected, so the next message must go out on a new connection with the new tag.
  ASSERT_TRUE(log.SetPrefix("New").has_value());
  ASSERT_TRUE(log.Info("shown").has_value());
  // The first datagram to arrive is the Info one, which shows that the Debug call sent nothing
  // even though it returned success.
  std::string got = daemon.receive();
  EXPECT_TRUE(RE2::FullMatch(got, "<14>" + kStamp + R"( New\[\d+\]: shown\n)")) << got;
  EXPECT_EQ(daemon.receive(100), "");
}

TEST(SyslogLogger, FallsBackToAStreamSocket) {
  test::TempDir dir;
  // Only a stream socket listens here, so each datagram attempt fails before the stream one
  // succeeds.
  Listener daemon(dir / "log", SOCK_STREAM);
  ASSERT_TRUE(daemon.ok());
  SyslogLogger log(false, at({dir / "log"}));
  ASSERT_TRUE(log.SetPrefix("Cratewarden").has_value());
  ASSERT_TRUE(log.Setup().has_value());
  ASSERT_TRUE(log.Err("over a stream").has_value());
  // Every connection the logger made waits in the backlog; one of them carries the message.
  std::vector<int> conns;
  // SetPrefix and Setup open eight connections each, so the message may sit behind eight that are
  // already closed. The loop ends when accept4 fails, which needs a listener that does not block
  // on an empty backlog.
  for (int fd; (fd = ::accept4(daemon.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
    conns.push_back(fd);
  }
  std::string got;
  // Joining what all connections received also catches a message that was sent twice, because the
  // match below covers the whole string.
  for (int fd : conns) got += Listener::receiveOn(fd, 0);
  EXPECT_TRUE(RE2::FullMatch(got, "<11>" + kStamp + R"( Cratewarden\[\d+\]: over a stream\n)")) << got;
  for (int fd : conns) ::close(fd);
}

TEST(SyslogLogger, SetupReportsEveryConnectionThatFailed) {
  test::TempDir dir;
  SyslogLogger log(false, at({dir / "a", dir / "b"}));
  auto r = log.Setup();
  ASSERT_FALSE(r.has_value());
  // Each connection tries both paths with both socket types, but its error names the last path
  // alone.
  const std::string line = "dial unix " + (dir / "b") + ": no such file or directory";
  std::string want = line;
  // Starts at 1 because want already holds the first of the eight lines.
  for (int i = 1; i < 8; ++i) want += "\n" + line;
  EXPECT_EQ(r.error().text(), want);
}

TEST(SyslogLogger, ReconnectsOnceWhenTheDaemonRestarted) {
  test::TempDir dir;
  auto daemon = std::make_unique<Listener>(dir / "log", SOCK_DGRAM);
  SyslogLogger log(false, at({dir / "log"}));
  ASSERT_TRUE(log.SetPrefix("Cratewarden").has_value());
  ASSERT_TRUE(log.Setup().has_value());
  // The logger's sockets stay connected to the destroyed listener, not to the path. The next send
  // therefore fails, and only a new connect reaches the listener bound there afterwards.
  daemon.reset();
  Listener restarted(dir / "log", SOCK_DGRAM);
  ASSERT_TRUE(restarted.ok());
  ASSERT_TRUE(log.Warning("after restart").has_value());
  EXPECT_NE(restarted.receive().find("]: after restart\n"), std::string::npos);
}

// Over a stream the send to a closed peer must end in the fatal stop, not in SIGPIPE.
TEST(SyslogLogger, VanishedDaemonEndsTheRunWithTheFatalStop) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    test::TempDir dir;
    test::NsOptions o;
    o.mountNs = false;
    o.allowExit = true;
    o.run.timeout = std::chrono::seconds(30);
    auto r = test::runInNamespace(o, [&] {
      auto daemon = std::make_unique<Listener>(dir / "log", type);
      SyslogLogger log(false, at({dir / "log"}));
      ASSERT_TRUE(log.Setup().has_value());
      // Takes the waiting stream connections and closes them, so the logger's peer is gone. For a
      // datagram socket accept4 fails at once and the loop does nothing.
      for (int fd; (fd = ::accept4(daemon->fd(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
      // With the listener gone as well, the reconnect fails after the first send, which leaves the
      // fatal stop as the only way out.
      daemon.reset();
      (void)log.Err("lost {}", "line");
      // Reached only if Err returned, which the fatal stop must prevent.
      ADD_FAILURE() << "the run went on";
    });
    EXPECT_TRUE(r.exitedWith(2)) << test::describe(r);
    EXPECT_TRUE(RE2::FullMatch(
        r.err, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d could not write lost line to syslog USER:ERR facility/level\n)"))
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A daemon that accepts nothing and reads nothing: the send times out instead of hanging,
// the reconnect queues up behind it, and the run ends with the fatal stop.
TEST(SyslogLogger, StalledDaemonEndsTheRunInsteadOfHanging) {
  test::TempDir dir;
  test::NsOptions o;
  o.mountNs = false;
  o.allowExit = true;
  o.run.timeout = std::chrono::seconds(60);
  auto r = test::runInNamespace(o, [&] {
    Listener daemon(dir / "log", SOCK_STREAM, 9);
    ASSERT_TRUE(daemon.ok());
    // A limit of 100 ms keeps each stalled send or connect short, so the run ends well within the
    // 60 seconds allowed.
    SyslogLogger log(false, at({dir / "log"}, 100));
    ASSERT_TRUE(log.Setup().has_value());
    const std::string big(32 * 1024, 'x');
    // The messages add up to about 3.3 GB, far more than socket buffers hold. One stall need not
    // end the loop, because a successful reconnect brings an empty buffer; it ends once the
    // reconnect or its send fails too.
    for (int i = 0; i < 100000; ++i) (void)log.Info(big);
    ADD_FAILURE() << "the stalled daemon took every message";
  });
  // The description is cut because the error output alone holds over 32 KiB.
  EXPECT_TRUE(r.exitedWith(2)) << test::describe(r).substr(0, 2000);
  EXPECT_FALSE(r.timedOut);
  // The whole text is in the line.
  const std::string tail = " to syslog USER:INFO facility/level\n";
  const std::string head = "could not write " + std::string(32 * 1024, 'x');
  ASSERT_GE(r.err.size(), head.size() + tail.size());
  // Compares the end only, since a time stamp precedes the text.
  EXPECT_TRUE(r.err.ends_with(head + tail)) << r.err.substr(0, 200);
}

}  // namespace
}  // namespace crate_warden::logging
