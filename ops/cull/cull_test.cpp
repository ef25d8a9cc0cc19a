// SPDX-License-Identifier: MIT
#include "ops/cull/cull.hpp"

#include <atomic>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/recording_logger.hpp"
#include "tests/support/support.hpp"

namespace crate_warden::ops::cull {
namespace {

using test::RecordingLogger;
using test::TempDir;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::optional<run::MetricNumber> figure(const run::FigureSink& sink, std::string_view name) {
  for (const auto& f : sink.figures())
    if (f.name == name) return f.value;
  return std::nullopt;
}

// The operation answers with its outcome and returns in every mode: the check's line and
// metrics, a dry run and a removal completed (the removal with its figures), and a run whose
// deadline passed before its report is stopped without writing one.
TEST(CullOutcome, ReturnsItsAnswerInEveryMode) {
  TempDir dir;
  const std::string root = dir / "tree";
  const std::string reports = dir / "reports";
  test::makeDirs(root + "/a");
  test::makeDirs(reports);
  for (const char* name : {"a/one.bak", "a/two.bak", "a/old.txt"}) {
    test::writeFile(root + "/" + name, "backup");
    const struct timespec ts[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + name).c_str(), ts, 0), 0);
  }
  test::writeFile(root + "/a/new.bak", "backup");

  enum class Mode { Check, DryRun, Remove, StoppedBeforeReport };
  for (Mode mode : {Mode::Check, Mode::DryRun, Mode::StoppedBeforeReport, Mode::Remove}) {
    SCOPED_TRACE(static_cast<int>(mode));
    internal::Cull args;
    args.MaxAge = std::chrono::hours(720);
    args.FilePtrn = R"(\.bak$)";
    args.Check = mode == Mode::Check;
    args.DryRun = mode == Mode::DryRun || mode == Mode::StoppedBeforeReport;
    if (mode == Mode::StoppedBeforeReport) {
      args.SumReportDir = reports;
      args.SumReportUsr = "root";
      args.SumReportGrp = "root";
      args.SumReportDmode = 0700;
      args.SumReportFmode = 0600;
    }
    RecordingLogger log;
    run::FigureSink figures;
    std::atomic<bool> passed{mode == Mode::StoppedBeforeReport};
    run::Context ctx(log, figures, false, true, run::Deadline(&passed));
    auto now = startCull(root, ctx);
    ASSERT_TRUE(now);
    auto outcome = Cull(root, args, *now, ctx);
    ASSERT_TRUE(outcome) << outcome.error().text();
    switch (mode) {
      case Mode::Check:
        EXPECT_EQ(outcome->line(true),
                  "WARN: There are 2 matching files under " + root +
                      " older than 720h0m0s. | 'matching_files'=2;0;;0; 'matching_bytes'=12B;;;0;");
        break;
      case Mode::DryRun:
        EXPECT_EQ(outcome->kind, run::Outcome::Kind::Completed);
        EXPECT_TRUE(exists(root + "/a/one.bak"));
        break;
      case Mode::StoppedBeforeReport:
        EXPECT_EQ(outcome->kind, run::Outcome::Kind::Stopped);
        EXPECT_TRUE(std::filesystem::is_empty(reports));
        break;
      case Mode::Remove:
        EXPECT_EQ(outcome->kind, run::Outcome::Kind::Completed);
        EXPECT_FALSE(exists(root + "/a/one.bak"));
        EXPECT_FALSE(exists(root + "/a/two.bak"));
        EXPECT_TRUE(exists(root + "/a/old.txt"));
        EXPECT_TRUE(exists(root + "/a/new.bak"));
        EXPECT_EQ(figure(figures, "removed_files"), run::MetricNumber(uint64_t{2}));
        EXPECT_EQ(figure(figures, "removed_bytes"), run::MetricNumber(uint64_t{12}));
        break;
    }
  }
}

}  // namespace
}  // namespace crate_warden::ops::cull
