// SPDX-License-Identifier: MIT
#include "lib/logging/logger.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "lib/logging/destination.hpp"
#include "lib/logging/line_logger.hpp"
#include "lib/logging/multi_logger.hpp"
#include "tests/support/temp_dir.hpp"

namespace crate_warden::logging {
namespace {
// Counts how often it is formatted.
struct Counted {
  // A pointer, so that formatting a const Counted can still change the counter owned by the test.
  int* formats;
};
}  // namespace
}  // namespace crate_warden::logging

template <>
struct fmt::formatter<crate_warden::logging::Counted> : fmt::formatter<int> {
  // Increments first and prints the new count, so the first formatting yields "1".
  auto format(const crate_warden::logging::Counted& c, format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.formats, ctx);
  }
};

namespace crate_warden::logging {
namespace {

// One logText call as the fake received it; line comes from the caller's source location. Equality
// compares all three members.
struct Entry {
  Level level;
  std::string text;
  unsigned line;
  bool operator==(const Entry&) const = default;
};

// Records what reaches it; fails every operation with failWith when set.
class FakeLogger : public Destination {
 public:
  explicit FakeLogger(bool debug = false, std::optional<Error> failWith = std::nullopt)
      : Destination(debug), failWith_(std::move(failWith)) {}

  // The base class gets the switch before record runs, so a configured failure changes only the
  // returned result.
  Result<void> DoDebug(bool on) override {
    (void)Destination::DoDebug(on);
    return record(on ? "DoDebug:1" : "DoDebug:0");
  }
  Result<std::string> GetPrefix() const override { return prefix_; }
  // Stored before record, so GetPrefix shows the new prefix even on a fake that is set to fail.
  Result<void> SetPrefix(std::string p) override {
    prefix_ = p;
    return record("SetPrefix:" + p);
  }
  Result<void> Setup() override { return record("Setup"); }
  Result<void> Shutdown() override { return record("Shutdown"); }
  // The inner block releases mu_ before record locks it again; holding it across that call would
  // lock a non-recursive mutex twice. The entry is kept even when the fake then reports a failure.
  Result<void> logText(Level l, std::string_view text, const std::source_location& where) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      entries.push_back({l, std::string(text), where.line()});
    }
    return record(std::string(operationName(l)));
  }
  std::string_view typeName() const override { return "*logging.FakeLogger"; }

  std::vector<Entry> entries;
  std::vector<std::string> calls;

 private:
  // Notes the call before deciding on failure, so a test can see that a failing destination was
  // reached.
  Result<void> record(std::string call) {
    std::lock_guard<std::mutex> g(mu_);
    calls.push_back(std::move(call));
    if (failWith_) return fail(*failWith_);
    return {};
  }
  std::optional<Error> failWith_;
  std::string prefix_;
  std::mutex mu_;
};

TEST(Logger, FormatsWithArgumentsAndWritesLiterallyWithout) {
  struct Want {
    Level level;
    std::string text;
  };
  struct Case {
    const char* name;
    std::function<void(Logger&)> call;
    Want want;
  };
  const std::string root = "/data/x";
  // Calls with only a message take the LiteralAt overload and must keep "%d" and "{}" untouched;
  // calls with arguments take the format overload. fmt::runtime covers a format that skips the
  // compile-time check.
  const std::vector<Case> cases = {
      {"percent literal", [](Logger& l) { (void)l.Info("100% done, 5%s %d"); }, {Level::Info, "100% done, 5%s %d"}},
      {"brace literal", [](Logger& l) { (void)l.Err("keep {} and {"); }, {Level::Err, "keep {} and {"}},
      {"runtime text literal", [&](Logger& l) { (void)l.Warning(root + " {}"); }, {Level::Warning, "/data/x {}"}},
      {"formatted", [&](Logger& l) { (void)l.Notice("ops.Cull: root '{}', {} files", root, 3); },
       {Level::Notice, "ops.Cull: root '/data/x', 3 files"}},
      {"formatted keeps percent", [](Logger& l) { (void)l.Crit("{}%", 50); }, {Level::Crit, "50%"}},
      {"runtime format", [](Logger& l) { (void)l.Alert(fmt::runtime("{:.2f}"), 1.5); }, {Level::Alert, "1.50"}},
      {"emerg", [](Logger& l) { (void)l.Emerg("x"); }, {Level::Emerg, "x"}},
      {"debug on", [](Logger& l) { (void)l.Debug("d {}", 1); }, {Level::Debug, "d 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Debug output is on, otherwise the Debug case would leave no entry.
    FakeLogger log(true);
    c.call(log);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].level, c.want.level);
    EXPECT_EQ(log.entries[0].text, c.want.text);
  }
}

TEST(Logger, PassesTheCallersSourceLocation) {
  FakeLogger log;
  // The expected number is this line plus one, so the logging call must stay directly below. The
  // same holds for formattedLine.
  unsigned literalLine = __LINE__ + 1;
  (void)log.Info("literal");
  unsigned formattedLine = __LINE__ + 1;
  (void)log.Info("formatted {}", 1);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0].line, literalLine);
  EXPECT_EQ(log.entries[1].line, formattedLine);
}

// Formatting a debug message whose output nobody wants would waste time in hot loops.
TEST(Logger, DebugOffNeitherFormatsNorWrites) {
  // Shared by both loggers below: it must stay 0 while debug is off and reach 1 after a single
  // wanted message.
  int formats = 0;
  FakeLogger log(false);
  // A skipped message still counts as success.
  EXPECT_TRUE(log.Debug("{}", Counted{&formats}).has_value());
  EXPECT_TRUE(log.Debug("plain").has_value());
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(formats, 0);
  FakeLogger on(true);
  EXPECT_TRUE(on.Debug("{}", Counted{&formats}).has_value());
  EXPECT_EQ(formats, 1);
}

TEST(RawWriter, WritesLiterallyAtEveryMaskedLevelInSeverityOrder) {
  FakeLogger log(true);
  // The mask is 128 | 8 | 1 = 137, bits 7, 3 and 0. It is written from Debug to Emerg to show that
  // the output order comes from the bit scan and not from this expression.
  RawWriter w = log.ToRaw(PriorityDebug | PriorityError | PriorityEmergency);
  auto n = w.Write(std::string_view("50% {x}"));
  ASSERT_TRUE(n.has_value());
  // The text has 7 bytes, and the result counts them once, not once per level.
  EXPECT_EQ(*n, 7u);
  std::vector<Level> levels;
  for (const auto& e : log.entries) {
    EXPECT_EQ(e.text, "50% {x}");
    levels.push_back(e.level);
  }
  EXPECT_EQ(levels, (std::vector<Level>{Level::Emerg, Level::Err, Level::Debug}));

  // Empty input returns before the level loop, so the entry count stays at 3.
  EXPECT_EQ(w.Write(std::string_view()).value(), 0u);
  EXPECT_EQ(log.entries.size(), 3u);
  ASSERT_TRUE(w.Close().has_value());
  EXPECT_EQ(log.calls.back(), "Shutdown");
}

TEST(RawWriter, FailuresAreCollectedAndNoBytesReported) {
  FakeLogger log(false, Error("boom"));
  auto n = log.ToRaw(PriorityAll).Write(std::string_view("x"));
  ASSERT_FALSE(n.has_value());
  // Debug is off, so seven levels were written and failed.
  std::string want = "boom";
  // Starts at 1 because want already holds the first "boom"; levels 0 to 6 give seven texts joined
  // by six line feeds.
  for (int i = 1; i < 7; ++i) want += "\nboom";
  EXPECT_EQ(n.error().text(), want);
}

TEST(RawWriter, WriteRuneEncodesUtf8AndRefusesNonScalars) {
  struct Case {
    char32_t c;
    std::optional<std::string> want;  // nullopt: ErrInvalidRune
  };
  // The first four cases cover encoded lengths of one to four bytes. The last two are the lowest
  // surrogate and the first value past 0x10FFFF.
  const std::vector<Case> cases = {
      {U'a', "a"},
      {U'\u00e9', "\xc3\xa9"},
      {U'\u20ac', "\xe2\x82\xac"},
      {U'\U0001F600', "\xf0\x9f\x98\x80"},
      {static_cast<char32_t>(0xD800), std::nullopt},
      {static_cast<char32_t>(0x110000), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    FakeLogger log;
    auto r = log.ToRaw(PriorityInformational).WriteRune(c.c);
    if (!c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ErrInvalidRune);
      // The range check comes before Write, so a refused character leaves no partial bytes in the
      // log.
      EXPECT_TRUE(log.entries.empty());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want->size());
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, *c.want);
  }
}

// ToLogger passes no prefix and no flags, so the only thing added to a text is a missing line
// feed. "done\n" already has one and must not get a second.
TEST(RawWriter, ToLoggerSendsEachLineThroughTheWriter) {
  FakeLogger log;
  auto line = log.ToLogger(PriorityWarning);
  line->Print("hello 100%");
  line->Print("done\n");
  ASSERT_EQ(log.entries.size(), 2u);
  // The line is copied from the entry itself, which leaves only level and text to compare:
  // RawWriter passes no location, so the recorded line belongs to its own call of logLiteral and
  // not to this test.
  EXPECT_EQ(log.entries[0], (Entry{Level::Warning, "hello 100%\n", log.entries[0].line}));
  EXPECT_EQ(log.entries[1].text, "done\n");
}

// With no destination nothing can fail, and the debug switch and prefix must still be kept by
// MultiLogger itself. Debug starts as true so that the later false proves DoDebug took effect.
TEST(MultiLogger, WithoutDestinationsEveryOperationSucceeds) {
  MultiLogger log(true, "Cratewarden");
  EXPECT_TRUE(log.Info("x {}", 1).has_value());
  EXPECT_TRUE(log.Debug("x").has_value());
  EXPECT_TRUE(log.Emerg("x").has_value());
  EXPECT_TRUE(log.Setup().has_value());
  EXPECT_TRUE(log.Shutdown().has_value());
  EXPECT_TRUE(log.DoDebug(false).has_value());
  EXPECT_TRUE(log.SetPrefix("p").has_value());
  EXPECT_FALSE(log.GetDebug());
  EXPECT_EQ(log.GetPrefix().value(), "p");
}

TEST(MultiLogger, FanOutReachesEveryDestinationAndNamesTheFailingOne) {
  // op serves twice: as the operation named in the error text and as the start of the call each
  // fake records.
  struct Case {
    std::string op;
    std::function<Result<void>(MultiLogger&)> call;
  };
  const std::vector<Case> cases = {
      {"Alert", [](MultiLogger& m) { return m.Alert("m"); }},
      {"Crit", [](MultiLogger& m) { return m.Crit("m {}", 1); }},
      {"Debug", [](MultiLogger& m) { return m.Debug("m"); }},
      {"DoDebug", [](MultiLogger& m) { return m.DoDebug(true); }},
      {"Emerg", [](MultiLogger& m) { return m.Emerg("m"); }},
      {"Err", [](MultiLogger& m) { return m.Err("m"); }},
      {"Info", [](MultiLogger& m) { return m.Info("m"); }},
      {"Notice", [](MultiLogger& m) { return m.Notice("m"); }},
      {"SetPrefix", [](MultiLogger& m) { return m.SetPrefix("P"); }},
      {"Setup", [](MultiLogger& m) { return m.Setup(); }},
      {"Shutdown", [](MultiLogger& m) { return m.Shutdown(); }},
      {"Warning", [](MultiLogger& m) { return m.Warning("m"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Built anew for each case, so every fake starts with no recorded calls.
    MultiLogger log(true, "Cratewarden");
    // The raw pointers are kept only to inspect the fakes while log is alive; the test does not
    // delete them.
    auto* good = new FakeLogger(true);
    auto* bad = new FakeLogger(true, Error("disk on fire"));
    auto* good2 = new FakeLogger(true);
    log.Loggers.emplace("a", good);
    log.Loggers.emplace("b", bad);
    log.Loggers.emplace("c", good2);
    auto r = c.call(log);
    ASSERT_FALSE(r.has_value());
    // Only the failing destination's id and error appear; the two healthy ones add nothing to the
    // text.
    EXPECT_EQ(r.error().text(),
              "error on " + c.op + " for logger b; follows (may be out of order):\ndisk on fire");
    for (auto* d : {good, bad, good2}) {
      // Exactly one call each: the failure at b must not keep the operation from a or c, nor cause
      // a repeat.
      ASSERT_EQ(d->calls.size(), 1u);
      // A prefix match, because two operations record their argument too, as in "DoDebug:1" and
      // "SetPrefix:P".
      EXPECT_TRUE(d->calls[0].starts_with(c.op)) << d->calls[0];
    }
  }
}

TEST(MultiLogger, StoresDebugAndPrefixBeforeForwarding) {
  MultiLogger log(false, "a");
  // Debug is off here as well, so the message "shown" can arrive only if DoDebug reached both the
  // MultiLogger and this destination.
  auto* d = new FakeLogger(false);
  log.Loggers.emplace("default", d);
  EXPECT_TRUE(log.Debug("hidden").has_value());
  EXPECT_TRUE(d->entries.empty());
  ASSERT_TRUE(log.DoDebug(true).has_value());
  ASSERT_TRUE(log.SetPrefix("Cratewarden").has_value());
  EXPECT_TRUE(log.GetDebug());
  EXPECT_EQ(log.GetPrefix().value(), "Cratewarden");
  // Asks the destination directly, which proves the prefix was forwarded and not just stored in
  // log.
  EXPECT_EQ(d->GetPrefix().value(), "Cratewarden");
  EXPECT_TRUE(log.Debug("shown").has_value());
  ASSERT_EQ(d->entries.size(), 1u);
  EXPECT_EQ(d->entries[0].text, "shown");
}

TEST(MultiLogger, ConcurrentCallersReachEveryDestinationInTheirOwnOrder) {
  MultiLogger log(false, "Cratewarden");
  auto* a = new FakeLogger;
  auto* b = new FakeLogger;
  log.Loggers.emplace("a", a);
  log.Loggers.emplace("b", b);
  constexpr int kThreads = 6, kCalls = 200;
  {
    // jthread joins in its destructor, so all callers have finished when this block closes. The
    // checks below can then read entries without a lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop variable changes while the threads run.
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kCalls; ++i) (void)log.Info("{} {}", t, i);
      });
    }
  }
  for (auto* d : {a, b}) {
    // 6 threads with 200 calls each make 1200 entries per destination.
    ASSERT_EQ(d->entries.size(), std::size_t{kThreads * kCalls});
    // next[t] is the call number expected next from thread t.
    std::vector<int> next(kThreads, 0);
    for (const auto& e : d->entries) {
      // Reads one digit, so kThreads must not exceed 10.
      int t = e.text[0] - '0';
      // Threads may interleave freely, but the numbers of one thread must rise by one from 0. A
      // lost, repeated or swapped message breaks the match.
      EXPECT_EQ(e.text, fmt::format("{} {}", t, next[t]++));
    }
  }
}

// A fixture environment in which GetLogger finds neither journal nor syslog, so the
// destination is a log file in the temporary directory.
LoggerEnvironment noDaemons(const test::TempDir& dir) {
  LoggerEnvironment env;
  env.journalSocket = dir / "no-journal";
  env.devLog = dir / "no-dev-log";
  env.syslog.socketPaths = {dir / "no-syslog"};
  return env;
}

TEST(MultiLogger, AddDefaultLoggerRegistersOnceAndInventsUuids) {
  test::TempDir dir;
  MultiLogger log(false, "Cratewarden", noDaemons(dir));
  ASSERT_TRUE(log.AddDefaultLogger("default", logFlags, {dir / "a.log"}).has_value());
  // The same id is refused even though the file differs, and the first registration stays.
  auto again = log.AddDefaultLogger("default", logFlags, {dir / "b.log"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "a Logger with that identifier already exists; please remove it first");
  EXPECT_EQ(log.Loggers.size(), 1u);

  // An empty id asks for a generated one, so two such calls must add two separate entries and not
  // collide.
  ASSERT_TRUE(log.AddDefaultLogger("", logFlags, {dir / "c.log"}).has_value());
  ASSERT_TRUE(log.AddDefaultLogger("", logFlags, {dir / "d.log"}).has_value());
  ASSERT_EQ(log.Loggers.size(), 3u);
  // The form of a random UUID: the fixed 4 is the version digit, and [89ab] holds the variant
  // bits.
  const RE2 uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (const auto& [id, dest] : log.Loggers) {
    if (id != "default") {
      EXPECT_TRUE(RE2::FullMatch(id, uuid)) << id;
    }
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(MultiLogger, AddDefaultLoggerKeepsNothingWhenTheDestinationFails) {
  test::TempDir dir;
  auto env = noDaemons(dir);
  // A directory at the /dev/log place picks syslog, whose sockets are missing.
  env.devLog = dir.path();
  MultiLogger log(false, "Cratewarden", env);
  // The file path given here is usable, yet the call must fail: once syslog is chosen, its error
  // is returned without falling back to the file, and no entry is left under "default".
  auto r = log.AddDefaultLogger("default", logFlags, {dir / "a.log"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(log.Loggers.empty());
}

}  // namespace
}  // namespace crate_warden::logging
