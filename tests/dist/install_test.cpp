// SPDX-License-Identifier: MIT
// `cmake --install` into a staging directory: every file at its place, the installed binary
// runs, and systemd accepts the units as installed.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;

// A service and a timer for each job that the build makes them for.
std::vector<std::string> unitsOfJobs() {
  std::vector<std::string> units;
  // Extraction with >> splits on whitespace, so repeated blanks give no empty job; a job "cull"
  // becomes crate-warden-cull.service and crate-warden-cull.timer.
  std::istringstream jobs(CW_TIMER_JOBS);
  for (std::string job; jobs >> job;) {
    units.push_back("crate-warden-" + job + ".service");
    units.push_back("crate-warden-" + job + ".timer");
  }
  return units;
}
// Built before main runs; this is fine because unitsOfJobs reads only a compile-time string, not
// another global.
const std::vector<std::string> kUnits = unitsOfJobs();

// One staged installation serves the whole suite: it is made once before the first test, and the
// tests share its directory, including whatever one of them adds to it.
class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dest_ = new test::TempDir("cw_install");
    test::RunOptions options({"DESTDIR=" + dest_->path()}, true);
    auto r = test::runProgram({CW_CMAKE_COMMAND, "--install", CW_BINARY_DIR}, options);
    ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
  }
  static void TearDownTestSuite() {
    delete dest_;
    dest_ = nullptr;
  }
  // Plain concatenation, so the path must begin with "/". DESTDIR is put in front of absolute
  // install paths in the same way, which is why the results match.
  static std::string staged(const std::string& path) { return dest_->path() + path; }

  static test::TempDir* dest_;
};
test::TempDir* Install::dest_ = nullptr;

TEST_F(Install, PutsEveryFileInItsPlace) {
  struct stat st {};
  std::string binary = staged(CW_INSTALL_SBINDIR "/crate_warden");
  ASSERT_EQ(::stat(binary.c_str(), &st), 0) << binary;
  // All three execute bits must be set: 0755 passes, 0750 does not, since 0750 & 0111 is 0110.
  EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111) << std::oct << st.st_mode;

  std::vector<std::string> files = {
      CW_INSTALL_MANDIR "/man8/crate_warden.8",
      CW_COMPLETION_DIR "/crate_warden",
      CW_ZSH_COMPLETION_DIR "/_crate_warden",
      CW_FISH_COMPLETION_DIR "/crate_warden.fish",
      CW_ENVIRONMENT_FILE,
      CW_INSTALL_DATADIR "/crate-warden/prometheus/crate-warden.rules.yml",
      CW_INSTALL_DOCDIR "/prometheus-runbook.md",
  };
  for (const auto& unit : kUnits) files.push_back(CW_UNIT_DIR "/" + unit);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(fs::is_regular_file(staged(f)));
    EXPECT_EQ(::stat(staged(f).c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits, so 0644 has to match exactly; 04644 or
    // 0664 would fail.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  if (CW_WITH_MONITORING) {
    for (std::string dir :
         {CW_INSTALL_DOCDIR "/examples", CW_INSTALL_DATADIR "/icinga2/include/plugins-contrib.d"}) {
      SCOPED_TRACE(dir);
      EXPECT_TRUE(fs::is_directory(staged(dir)) && !fs::is_empty(staged(dir)));
    }
  }

  auto r = test::runProgram({binary, "--version"});
  EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

TEST_F(Install, UnitsPassSystemdVerify) {
  // Offline, against the staging directory as root: it needs the system's own targets there
  // too (sysinit.target, timers.target, ...), and finds the binary at ExecStart= and the
  // manual page named by Documentation= through MANPATH.
  fs::path systemUnits = "/usr/lib/systemd/system";
  // Some systems keep their units in /lib/systemd/system instead.
  if (!fs::exists(systemUnits / "timers.target")) systemUnits = "/lib/systemd/system";
  ASSERT_TRUE(fs::exists(systemUnits / "timers.target")) << "the systemd package is not installed";
  fs::path copy = staged("/usr/lib/systemd/system");
  // A staged timers.target means that the system's units have been copied already.
  if (!fs::exists(copy / "timers.target")) {
    fs::create_directories(copy);
    for (const auto& entry : fs::directory_iterator(systemUnits)) {
      // Units already staged win: the install may put its own into this same directory, and
      // copy_file reports an existing target as an error. is_regular_file follows links, so a
      // linked unit is copied as a plain file, while .wants directories are left out.
      if (entry.is_regular_file() && !fs::exists(copy / entry.path().filename())) {
        fs::copy_file(entry.path(), copy / entry.path().filename());
      }
    }
  }
  std::vector<std::string> argv = {"systemd-analyze", "verify", "--man=yes", "--root=" + dest_->path()};
  for (const auto& unit : kUnits) argv.push_back(staged(CW_UNIT_DIR "/" + unit));
  // At level notice systemd still prints warnings but drops informational messages, which would
  // otherwise break the comparisons with empty output below.
  test::RunOptions options({"MANPATH=" + staged(CW_INSTALL_MANDIR), "SYSTEMD_LOG_LEVEL=notice"}, true);
  auto r = test::runProgram(argv, options);
  EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
  // Unknown or malformed settings are only warnings: none may be left.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

TEST_F(Install, UnitsAreShippedDisabledWithTheirCapabilities) {
  struct Want {
    std::string unit;
    std::string caps;
  };
  const Want wants[] = {
      {"crate-warden-cull.service", "CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER CAP_LINUX_IMMUTABLE"},
      {"crate-warden-permissions.service", "CAP_CHOWN CAP_DAC_READ_SEARCH CAP_FOWNER CAP_LINUX_IMMUTABLE"},
      {"crate-warden-summary-report.service", "CAP_CHOWN CAP_DAC_READ_SEARCH"},
  };
  std::set<std::string> services, wanted;
  for (const auto& unit : kUnits)
    if (unit.ends_with(".service")) services.insert(unit);
  for (const auto& w : wants) wanted.insert(w.unit);
  // Comparing whole sets catches both directions: a new job without an entry in wants, and an
  // entry whose job is gone.
  EXPECT_EQ(services, wanted) << "every service, and no other, has its capabilities here";
  for (const auto& w : wants) {
    SCOPED_TRACE(w.unit);
    std::string text = test::readFile(staged(CW_UNIT_DIR "/" + w.unit));
    // The newlines on both sides pin a whole line, so "#Type=oneshot" does not count. For the
    // capabilities this also fixes their order and spacing.
    EXPECT_NE(text.find("\nType=oneshot\n"), std::string::npos);
    EXPECT_NE(text.find("\nCapabilityBoundingSet=" + w.caps + "\n"), std::string::npos);
    // The "-" after "=" makes systemd ignore a missing environment file, so the service starts
    // without one.
    EXPECT_NE(text.find("\nEnvironmentFile=-" CW_ENVIRONMENT_FILE "\n"), std::string::npos);
    // The closing blank demands an argument after the binary's path and rules out a longer program
    // name.
    EXPECT_NE(text.find("\nExecStart=" CW_INSTALL_SBINDIR "/crate_warden "), std::string::npos);
    // Only the setting's presence is checked here; its paths are left open.
    EXPECT_NE(text.find("\nRequiresMountsFor="), std::string::npos);
    EXPECT_EQ(text.find("[Install]"), std::string::npos) << "a service is started by its timer only";
  }
  // Nothing is enabled by installing: no links into .wants directories.
  EXPECT_FALSE(fs::exists(staged("/etc/systemd")));
}

}  // namespace
}  // namespace crate_warden
