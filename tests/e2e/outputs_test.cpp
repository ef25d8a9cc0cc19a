// SPDX-License-Identifier: MIT
// Every subcommand with its standard output closed, on /dev/full, and with only 16 descriptors
// on a deep and wide tree. A monitoring agent reads the exit status even when the line is lost:
// the status must be the one a normal run gives, and standard error must say what was lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

using test::RunResult;
using test::TempDir;

constexpr time_t kOld = 1577836800;  // 2020-01-01

void setOld(const std::string& path) {
  const struct timespec ts[2] = {{kOld, 0}, {kOld, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree under <dir>/chroot with one account's home, old and fresh backups, a chain of 60
// directories and 64 sibling directories (so every thread of the walk holds one open).
struct Scene {
  TempDir dir{"cw_e2e_outputs"};
  std::string root = dir / "chroot";
  std::string home = root + "/home/cust_sqlbackup";
  std::string reports = dir / "reports";

  void build() const {
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(reports);
    test::makeDirs(reports);
    std::string deep = home;
    for (int i = 0; i < 60; ++i) deep += "/d" + std::to_string(i);
    test::makeDirs(deep);
    test::writeFile(deep + "/fresh.bak", "new");
    test::writeFile(deep + "/old.bak", "old");
    setOld(deep + "/old.bak");
    for (int i = 0; i < 64; ++i) {
      std::string wide = fmt::format("{}/w{}/x/y", home, i);
      test::makeDirs(wide);
      test::writeFile(wide + "/old.7z", "old");
      setOld(wide + "/old.7z");
    }
  }

  // Runs the binary from a shell that applies `redirect` (and `limit`) to it, in a namespace
  // with fixture accounts and a private /var/log.
  RunResult run(const std::vector<std::string>& args, const std::string& redirect,
                const std::string& limit = "") const {
    TempDir logDir("cw_e2e_outputs_log");
    test::NsOptions ns = test::oneAccountNs(logDir.path(), dir.path());
    ns.exec = {"/bin/sh", "-c", limit + "\nexec \"$0\" \"$@\" " + redirect, test::crateWardenBinary()};
    ns.exec.insert(ns.exec.end(), args.begin(), args.end());
    return test::runInNamespace(ns);
  }
};

struct Command {
  std::string name;
  std::vector<std::string> args;
};

std::vector<Command> commands(const Scene& s) {
  const std::string r = s.root + "/";
  return {
      {"check-file-age", {"-c", r, "check-file-age", "-a", "24h"}},
      {"check-uptime", {"check-uptime", "-w", "100000h", "-t", "200000h"}},
      {"check-min-usage", {"-c", r, "check-min-usage", "-u", "0.001"}},
      // A limit no machine reaches: the count of root's descriptors moves between two runs.
      {"check-filehandlers", {"check-filehandlers", "-u", "root", "-l", "100000000"}},
      {"check-mount", {"check-mount", "-m", s.root}},
      {"cull --check", {"-c", r, "cull", "-a", "720h", "--check", "-r", s.reports + "/"}},
      {"cull --dry-run", {"-c", r, "cull", "-a", "720h", "--dry-run", "-r", s.reports + "/"}},
      {"cull", {"-c", r, "cull", "-a", "720h", "-r", s.reports + "/"}},
      {"permissions --check", {"-c", s.root, "permissions", "-k", "-r", s.reports + "/perms.report"}},
      {"permissions", {"-c", s.root, "permissions", "-r", s.reports + "/perms.report"}},
      {"summary-report", {"-c", s.root, "summary-report", "-p", s.reports + "/stats.txt", "-g", "root"}},
      {"checksum", {"checksum"}},
  };
}

// The status word of the last line of out ("OK", "WARN", ...): the rest may name times and
// counts that differ between two runs.
std::string statusWord(std::string_view out) {
  if (out.ends_with('\n')) out.remove_suffix(1);
  std::size_t nl = out.rfind('\n');
  if (nl != std::string_view::npos) out.remove_prefix(nl + 1);
  return std::string(out.substr(0, out.find(':')));
}

std::string lostLine(std::string_view cause) {
  return fmt::format("checks.Return: Could not write the result line: write /dev/stdout: {}: ", cause);
}

TEST(Outputs, ClosedOrFullStandardOutputKeepsTheStatusAndSaysSoOnStandardError) {
  Scene s;
  for (const auto& c : commands(s)) {
    SCOPED_TRACE(c.name);
    s.build();
    RunResult base = s.run(c.args, "");
    ASSERT_FALSE(base.timedOut || base.signal) << test::describe(base);
    ASSERT_FALSE(base.out.empty()) << test::describe(base);
    for (const auto& [redirect, cause] : std::vector<std::pair<std::string, std::string>>{
             {">&-", "bad file descriptor"}, {">/dev/full", "no space left on device"}}) {
      SCOPED_TRACE(redirect);
      s.build();
      RunResult r = s.run(c.args, redirect);
      if (c.name == "summary-report") {
        // The summary that could not be printed is a failure of the run, not a success.
        EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
        EXPECT_TRUE(r.err.ends_with(lostLine(cause) + "UNKNOWN: write /dev/stdout: " + cause + "\n"))
            << test::describe(r);
        continue;
      }
      EXPECT_TRUE(r.exitedWith(base.exitCode)) << test::describe(r) << "\nnormal run:\n"
                                               << test::describe(base);
      const std::string word = std::vector<std::string>{"OK", "WARN", "CRIT", "UNKNOWN"}.at(base.exitCode);
      EXPECT_NE(r.err.find(lostLine(cause) + word + ": "), std::string::npos) << test::describe(r);
    }
  }
}

TEST(Outputs, SixteenDescriptorsWalkTheWholeTree) {
  // Whatever the pool's size, the descriptor budget lets only as much run at once as fits.
  Scene s;
  for (const auto& c : commands(s)) {
    SCOPED_TRACE(c.name);
    s.build();
    RunResult base = s.run(c.args, "");
    s.build();
    RunResult r = s.run(c.args, "", "ulimit -n 16");
    EXPECT_TRUE(r.exitedWith(base.exitCode)) << test::describe(r) << "\nnormal run:\n"
                                             << test::describe(base);
    EXPECT_EQ(statusWord(r.out), statusWord(base.out));
    EXPECT_EQ(r.err, "");
    if (c.name.starts_with("cull") || c.name.starts_with("check-file-age")) {
      EXPECT_EQ(r.out, base.out);
    }
  }
}

}  // namespace
}  // namespace crate_warden
