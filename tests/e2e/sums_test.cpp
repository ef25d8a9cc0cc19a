// SPDX-License-Identifier: MIT
// Totals that no customer can wrap: sparse files of 2^63-1 bytes (tmpfs, XFS and btrfs take
// them) add up past 64 bits; every total stops at its limit and the log says so.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/report_text.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

using test::RunResult;
using test::TempDir;

// Two old backups of 2^63-1 bytes and one of 2: without saturation they add up to 0
// (matching_bytes=0B, storage_size_bytes a few hundred), in cull's figures, the summary's and
// the account's.
TEST(Sums, SparseFilesOf8EiBSaturateEveryTotal) {
  TempDir dir{"cw_e2e_sums"}, logDir{"cw_e2e_log"};
  const std::string data = dir / "data", chroot = data + "/chroot";
  test::makeDirs(data);
  const std::string setup = R"(set -e; h=$1/home/cust_sqlbackup; mkdir -p "$h"
truncate -s 9223372036854775807 "$h/a.bak" "$h/b.bak"; printf xx >"$h/c.bak"
touch -d 2020-01-01 "$h/a.bak" "$h/b.bak" "$h/c.bak"; shift; exec "$@")";
  const std::string max = "18446744073709551615";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;     // the end of standard output (summary-report prints its report first)
    std::string figure;  // the metrics file's sample that holds the total
  };
  const std::vector<Case> cases = {
      {"cull --check",
       {"--perfdata", "cull", "--check", "-a", "720h"},
       "WARN: There are 3 matching files under " + chroot +
           "/ older than 720h0m0s. | 'matching_files'=3;0;;0; "
           "'matching_bytes'=" +
           max + "B;;;0;\n",
       "crate_warden_matching_bytes{command=\"cull\"}"},
      {"cull",
       {"cull", "-a", "720h"},
       "OK: Completed successfully. All defined checks pass.\n",
       "crate_warden_removed_bytes{command=\"cull\"}"},
      {"summary-report",
       {"summary-report", "-p", data + "/stats.txt"},
       "OK: Completed successfully. All defined checks pass.\n",
       "crate_warden_storage_size_bytes{command=\"summary-report\"}"},
      {"summary-report --per-account",
       {"summary-report", "-p", data + "/stats.txt", "--per-account"},
       "OK: Completed successfully. All defined checks pass.\n",
       "crate_warden_account_bytes{command=\"summary-report\",account=\"cust_sqlbackup\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::NsOptions ns = test::oneAccountNs(logDir.path(), "/nonexistent");
    ns.tmpfs = {{data, "16m", "tmpfs"}};
    ns.exec = {"/bin/sh",
               "-c",
               setup,
               "sh",
               chroot,
               test::crateWardenBinary(),
               "--metrics-file",
               "/var/log/sums.prom",
               "-c",
               chroot + "/"};
    ns.exec.insert(ns.exec.end(), c.args.begin(), c.args.end());
    RunResult r = test::runInNamespace(ns);
    EXPECT_THAT(r.out, ::testing::EndsWith(c.out)) << test::describe(r);
    const std::string metrics = test::readFile(logDir / "sums.prom");
    EXPECT_EQ(test::metricSamples(metrics)[c.figure], max) << metrics;
  }
  const std::string log = test::readFile(logDir / "cratewarden/cratewarden.log");
  EXPECT_THAT(log, ::testing::HasSubstr("The sizes of the matching files add up to " + max +
                                        " bytes or more, the most a total holds."));
  EXPECT_THAT(log, ::testing::HasSubstr("add up to " + max + " bytes or more, the most a total holds."));
}

}  // namespace
}  // namespace crate_warden
