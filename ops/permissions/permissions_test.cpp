// SPDX-License-Identifier: MIT
#include "ops/permissions/permissions.hpp"

#include <gtest/gtest.h>

#include "tests/support/recording_logger.hpp"
#include "tests/support/support.hpp"

namespace crate_warden::ops::permissions {
namespace {

using test::RecordingLogger;
using test::TempDir;

// The check answers with its outcome and returns: UNKNOWN when no account matches, CRIT with
// its report and metrics when a path mismatches.
TEST(PermsOutcome, TheCheckReturnsItsAnswer) {
  TempDir dir;
  const std::string chroot = dir / "chroot";
  // A home directory that no host has: the host's own copy of it is looked at too.
  const std::string home = "/cw-no-such-home/alice";
  test::makeDirs(chroot + home, 0750);
  test::writeFile(chroot + home + "/db.sql.gz", "backup", 0640);
  test::writeFile(dir / "shadow", "alice:$6$x:19000:0:99999:7:::\n");
  PermsSystem sys;
  sys.shadowPath = dir / "shadow";
  sys.lookupUser = [&](const std::string& name) -> Result<accounts::Account> {
    return accounts::Account{"20000", "20000", name, "", home};
  };

  struct Case {
    std::string usrPtrn, line;
  };
  const std::string report = dir / "mismatched.report";
  for (const Case& c : std::vector<Case>{
           {"^bob$", "UNKNOWN: No account matches '^bob$'."},
           {"^alice$", "CRIT: 2 of 2 total paths are mismatched; see " + report +
                           " for details. | 'mismatched_paths'=2;;0;0;2 'paths'=2;;;0;"},
       }) {
    SCOPED_TRACE(c.usrPtrn);
    internal::Perms opts;
    opts.UsrPtrn = c.usrPtrn;
    opts.FilePtrn = ".*";
    opts.Fmode = 0640;
    opts.Dmode = 0750;
    opts.Check = true;
    opts.ReportFile = report;
    RecordingLogger log;
    run::FigureSink figures;
    run::Context ctx(log, figures, false, true);
    ASSERT_TRUE(startPermissions(ctx));
    auto outcome = Permissions(chroot, opts, ctx, sys);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->line(true), c.line);
  }
}

}  // namespace
}  // namespace crate_warden::ops::permissions
