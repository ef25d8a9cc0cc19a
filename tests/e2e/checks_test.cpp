// SPDX-License-Identifier: MIT
// The five monitoring checks of the built binary against real objects: trees of files, tmpfs
// mounts in a private mount namespace, processes holding known descriptors in a PID namespace.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

using test::RunResult;
using test::TempDir;

// One row of a check's table: the arguments, and the exit status and text they must give.
// expectCases compares `out` for equality, so each expected string ends with the line feed the
// binary prints, and paths are built in at run time because the scratch directories have no fixed
// names.
struct Case {
  std::vector<std::string> args;
  int exit;
  std::string out;  // the whole standard output
};

// The binary run from inside a namespace function: the log goes to the namespace's /var/log.
RunResult runHere(const std::vector<std::string>& args) {
  // The program's own path goes first as argv[0], so callers pass just the options and the
  // command, the same list runBinaryInNamespace takes.
  std::vector<std::string> argv{test::crateWardenBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::RunOptions o;
  o.env = {"HOME=/nonexistent", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return test::runProgram(argv, o);
}

// The runner is a parameter so that one loop serves both styles of test: a new namespace per row
// through runBinaryInNamespace, or runHere inside a namespace that the test has already filled
// with mounts or processes. The checks are EXPECT, not ASSERT, so one failing row still lets the
// later rows run, and the arguments are printed to tell which row it was.
void expectCases(const std::vector<Case>& cases, const std::function<RunResult(const Case&)>& run) {
  for (const auto& c : cases) {
    RunResult r = run(c);
    EXPECT_TRUE(r.exitedWith(c.exit)) << ::testing::PrintToString(c.args) << "\n" << test::describe(r);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
  }
}

// A namespace whose /var/log is a scratch directory, so runs leave no log on the host.
struct LogNs {
  // Declared before `ns` because the constructor puts this path into the bind list, and members
  // are destroyed in reverse order, so the directory outlives the options that name it.
  TempDir logDir{"cw_e2e_log"};
  test::NsOptions ns;
  LogNs() {
    ns.binds.push_back({logDir.path(), "/var/log"});
    ns.run.env = {"HOME=/nonexistent"};
  }
  // Reads through the scratch directory's own path, not /var/log, so it also works after the
  // namespace has ended. A run that logged nothing gives an empty string, which makes a search for
  // a message fail with that empty text shown.
  std::string log() const {
    std::string f = logDir / "cratewarden/cratewarden.log";
    return std::filesystem::exists(f) ? test::readFile(f) : "";
  }
};

// Sets access and modification time alike, to whole seconds. With AT_SYMLINK_NOFOLLOW a link would
// be stamped itself and not its target. ASSERT returns from this helper alone: the calling test
// goes on, though it is marked as failed.
void setMtime(const std::string& path, time_t when) {
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(CheckFileAge, CountsNewMatchingRegularFiles) {
  TempDir tree;
  const std::string t = tree.path();
  test::makeDirs(tree / "cust/a");
  test::makeDirs(tree / "cust/dir.bak");
  test::makeDirs(tree / "old");
  test::writeFile(tree / "cust/new.bak", "x");
  test::writeFile(tree / "cust/a/new2.7z", "x");
  test::writeFile(tree / "cust/new.txt", "x");
  test::writeFile(tree / "cust/old.bak", "x");
  test::writeFile(tree / "old/old.7z", "x");
  ASSERT_EQ(::symlink("new.bak", (tree / "cust/link.bak").c_str()), 0);
  ASSERT_EQ(::mkfifo((tree / "cust/pipe.bak").c_str(), 0644), 0);
  // Twice the 24h limit used below, so the time the test itself takes cannot move a file across
  // the border.
  const time_t twoDaysAgo = time(nullptr) - 48 * 3600;
  setMtime(tree / "cust/old.bak", twoDaysAgo);
  setMtime(tree / "old/old.7z", twoDaysAgo);
  // Has to come after old.7z is written, because creating an entry refreshes the modification time
  // of its directory.
  setMtime(tree / "old", twoDaysAgo);

  // The expected texts also fix the formatting: the trailing slash of the root is dropped, 24h is
  // printed as 24h0m0s and 90m as 1h30m0s. A root that does not exist counts as having no new
  // files and gives status 2, while an age of 0 or a broken pattern is an error in the request and
  // gives 3.
  const std::vector<Case> cases = {
      {{"-c", t + "/", "check-file-age", "-a", "24h"},
       0,
       "OK: 2 files under '" + t + "' are newer than '24h0m0s'.\n"},
      {{"-c", t + "/", "cfa", "-a", "24h", "-w", "0"},
       0,
       "OK: 2 files under '" + t + "' are newer than '24h0m0s'.\n"},
      {{"-c", t + "/", "check-file-age", "-a", "24h", "-p", ".*"},
       0,
       "OK: 3 files under '" + t + "' are newer than '24h0m0s'.\n"},
      {{"-c", t + "/cust/a/", "check-file-age", "-a", "90m"},
       0,
       "OK: 1 files under '" + t + "/cust/a' are newer than '1h30m0s'.\n"},
      {{"-c", t + "/old/", "check-file-age", "-a", "24h"},
       2,
       "CRIT: No files under '" + t + "/old' newer than '24h0m0s'!\n"},
      {{"-c", t + "/missing/", "check-file-age", "-a", "24h"},
       2,
       "CRIT: No files under '" + t + "/missing' newer than '24h0m0s'!\n"},
      {{"-c", t + "/", "check-file-age", "-a", "0"},
       3,
       "UNKNOWN: Key: 'CheckFileAge.MaxAge' Error:Field validation for 'MaxAge' failed on the 'gt' tag\n"},
      {{"-c", t + "/", "check-file-age", "-a", "1h", "-p", "(a"},
       3,
       "UNKNOWN: error parsing regexp: missing ): (a\n"},
  };
  // All rows share this log directory, so the line left by the row with age 0 is looked up once,
  // after the whole table has run.
  LogNs l;
  expectCases(cases, [&](const Case& c) { return test::runBinaryInNamespace(l.ns, c.args); });
  EXPECT_NE(l.log().find("check.FileAge: Receoved error validating args: Key: 'CheckFileAge.MaxAge'"),
            std::string::npos)
      << l.log();
}

TEST(CheckFileAge, UnreadableDirectoryMakesItUnknown) {
  TempDir tree;
  test::makeDirs(tree / "a");
  test::makeDirs(tree / "locked");
  test::writeFile(tree / "a/new.bak", "x");
  test::writeFile(tree / "locked/new.bak", "x");
  // Mode 0 does not stop root while it holds the capabilities that override file modes, hence
  // dropDacCaps below. The mode is put back right after the run, so that the scratch tree can be
  // entered again when it is removed.
  ASSERT_EQ(::chmod((tree / "locked").c_str(), 0), 0);
  LogNs l;
  l.ns.dropDacCaps = true;
  RunResult r = test::runBinaryInNamespace(l.ns, {"-c", tree.path() + "/", "check-file-age", "-a", "1h"});
  ::chmod((tree / "locked").c_str(), 0755);
  // The readable directory does hold a new match, a/new.bak, so a partial count of 1 would have
  // been possible. The check must answer UNKNOWN instead of an OK based on half a tree, and must
  // name the directory it could not read.
  EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
  EXPECT_TRUE(r.out.starts_with("UNKNOWN: ")) << r.out;
  EXPECT_NE(r.out.find(tree / "locked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("permission denied"), std::string::npos) << r.out;
}

// The file fills 512 KiB of 1024 KiB, so usage is 50% in each row that reaches the mount, and the
// threshold alone decides. Exactly 50 passes, since usage must be below the threshold to be
// critical, and leaving out -u acts like 80. The OK text prints the threshold with two decimals,
// the CRIT text with six.
TEST(CheckMinUsage, UsedPercentOfATmpfs) {
  TempDir dir;
  const std::string m = dir / "m";
  test::makeDirs(m);
  LogNs l;
  l.ns.tmpfs.push_back({m, "1m"});
  // The tmpfs exists just inside the namespace: a file written outside this function would land in
  // the plain directory beneath it and leave the measured usage at zero.
  test::runInNamespace(l.ns, [&] {
    // Half of a 1 MiB tmpfs: 128 of its 256 pages.
    test::writeFile(m + "/half", std::string(512 * 1024, 'x'));
    const std::vector<Case> cases = {
        {{"-c", m + "/", "check-min-usage", "-u", "50"},
         0,
         "OK: Storage at '" + m + "' is at 50.00% used (more than threshold of 50.00%).\n"},
        {{"-c", m + "///", "cmu", "-u", "12.5"},
         0,
         "OK: Storage at '" + m + "' is at 50.00% used (more than threshold of 12.50%).\n"},
        {{"-c", m + "/", "check-min-usage", "-u", "80"},
         2,
         "CRIT: Storage at '" + m + "' is at 50.00% used; less than 80.000000%!\n"},
        {{"-c", m + "/", "check-min-usage"},
         2,
         "CRIT: Storage at '" + m + "' is at 50.00% used; less than 80.000000%!\n"},
        {{"-c", m + "/", "check-min-usage", "-u", "0"},
         3,
         "UNKNOWN: Key: 'CheckMinUsage.Percent' Error:Field validation for 'Percent' failed on the 'gt' "
         "tag\n"},
        {{"-c", m + "/missing/", "check-min-usage", "-u", "10"}, 3, "UNKNOWN: no such file or directory\n"},
    };
    expectCases(cases, [](const Case& c) { return runHere(c.args); });
  });
  EXPECT_NE(l.log().find("checks.MinUsage: Received error getting usage for '" + m +
                         "/missing': no such file or directory"),
            std::string::npos)
      << l.log();
}

// The rows pin the order of decisions. A path without a mount is critical at once; then, with -x,
// a mount that is not Ceph or not of the wanted type ends in a warning; last comes the write
// check. This is why the read-only mount gives status 2 without -x but 1 with it, and why -t alone
// changes nothing.
TEST(CheckMount, MountsOfTheNamespace) {
  TempDir dir;
  const std::string plain = dir / "plain", rbd = dir / "rbd", ro = dir / "ro", none = dir / "none",
                    warn = dir / "warn";
  // The mount points must exist before the namespace is set up, since a tmpfs can be mounted only
  // on an existing directory.
  for (const auto& d : {plain, rbd, ro, none, warn}) test::makeDirs(d);
  LogNs l;
  l.ns.newPid = true;  // the check reads /proc/1/mountinfo: process 1 must see these mounts
  l.ns.tmpfs.push_back({plain, "1m"});
  // The third value is the mount's source. It makes a tmpfs pass for an RBD device: the expected
  // texts call this a Ceph mount because of /dev/rbd0, although the file system type they print is
  // still tmpfs.
  l.ns.tmpfs.push_back({rbd, "1m", "/dev/rbd0"});
  l.ns.tmpfs.push_back({ro, "1m"});
  l.ns.tmpfs.push_back({warn, "1m"});
  test::runInNamespace(l.ns, [&] {
    // Turns the existing mount read-only in place; a remount ignores source and type, so both may
    // be null. Opening the check file then fails with "read-only file system", even for root.
    ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const std::vector<Case> cases = {
        {{"check-mount", "-m", plain + "/"},
         0,
         "OK: 'tmpfs' is mounted on '" + plain + "' with mount type 'tmpfs'.\n"},
        {{"cm", "-m", plain, "-t", "s3"},
         0,
         "OK: 'tmpfs' is mounted on '" + plain + "' with mount type 'tmpfs'.\n"},
        {{"check-mount", "-m", plain, "-x"},
         1,
         "WARN: The specified mount path '" + plain +
             "' is mounted but it is not a Ceph mount type ('tmpfs').\n"},
        {{"check-mount", "-m", rbd, "-x"},
         0,
         "OK: '/dev/rbd0' is mounted on '" + rbd + "' with mount type 'tmpfs'.\n"},
        {{"check-mount", "-m", rbd, "-x", "-t", "rbd"},
         0,
         "OK: '/dev/rbd0' is mounted on '" + rbd + "' with mount type 'tmpfs'.\n"},
        {{"check-mount", "-m", rbd, "-x", "-t", "s3"},
         1,
         "WARN: The specified mount path '" + rbd +
             "' is mounted and is a Ceph mount type, but not of the right type ('tmpfs' and not 's3').\n"},
        {{"check-mount", "-m", none},
         2,
         "CRIT: The specified mount path '" + none + "' has no disk mounted!\n"},
        {{"check-mount", "-m", ro},
         2,
         "CRIT: Failed to open check file '" + ro + "/.lastchk_testfile' for writing on mount '" + ro +
             "': open " + ro + "/.lastchk_testfile: read-only file system\n"},
        {{"check-mount", "-m", warn, "-x", "-t", "s3"},
         1,
         "WARN: The specified mount path '" + warn +
             "' is mounted but it is not a Ceph mount type ('tmpfs').\n"},
        {{"check-mount", "-m", ro, "-x"},
         1,
         "WARN: The specified mount path '" + ro +
             "' is mounted but it is not a Ceph mount type ('tmpfs').\n"},
        {{"check-mount", "-m", plain, "-f", "/sub/../abs"},
         0,
         "OK: 'tmpfs' is mounted on '" + plain + "' with mount type 'tmpfs'.\n"},
    };
    expectCases(cases, [](const Case& c) { return runHere(c.args); });

    // The write check leaves one line with the run's time, rewritten by every run.
    std::regex line(
        R"(Writable mount check completed: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ )"
        R"(m=\+\d+\.\d{9}\n)");
    std::string first = test::readFile(plain + "/.lastchk_testfile");
    EXPECT_TRUE(std::regex_match(first, line)) << first;
    // The row with "/sub/../abs" ends up here: the leading slash is taken relative to the mount
    // and sub/.. cancels out without a directory named sub ever existing.
    EXPECT_TRUE(std::regex_match(test::readFile(plain + "/abs"), line));
    ASSERT_TRUE(runHere({"check-mount", "-m", plain}).exitedWith(0));
    std::string second = test::readFile(plain + "/.lastchk_testfile");
    EXPECT_TRUE(std::regex_match(second, line)) << second;
    // Two runs within the same second still differ, as the line carries fractions of a second and
    // a reading with nine decimals after "m=+".
    EXPECT_NE(first, second);
    EXPECT_FALSE(std::filesystem::exists(warn + "/.lastchk_testfile")) << "no write after the Ceph decision";
  });
}

// The write check creates its file beneath the mount and nowhere else: a --checkfile that
// climbs out is refused before anything is written, a link planted at the name (or above it)
// is not followed, and a customer's directory gets nothing: no new file of root's (the issue:
// an empty one stayed behind the refusal), no truncated hard link to a file of root's.
// "/" is checked like any other mount.
TEST(CheckMount, CheckFileStaysBeneathTheMount) {
  TempDir dir;
  // outside.txt and target.txt lie next to the mount point, one level above the mounted tree, so
  // "../outside.txt" from the mount would reach the first. It is never created by the test: its
  // existence after the table would mean that a run had written through a link or a climbing path.
  const std::string m = dir / "m", outside = dir / "outside.txt", target = dir / "target.txt";
  test::makeDirs(m);
  LogNs l;
  l.ns.newPid = true;
  l.ns.tmpfs.push_back({m, "1m"});
  test::runInNamespace(l.ns, [&] {
    test::writeFile(target, "keep");
    // Planted at the default name, so a plain check-mount without -f runs into it. The links must
    // be made inside the namespace, after the mount, or the tmpfs would hide them.
    ASSERT_EQ(::symlink(target.c_str(), (m + "/.lastchk_testfile").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (m + "/dangling").c_str()), 0);
    // Points to the parent of the mount, so up/outside.txt has its link in the middle of the path
    // and not at the end. Refusing links at the last component alone would let this row through.
    ASSERT_EQ(::symlink(dir.path().c_str(), (m + "/up").c_str()), 0);
    // A customer's directory on the mount with a hard link to a file of root's in it.
    test::makeDirs(m + "/cust");
    ASSERT_EQ(::chown((m + "/cust").c_str(), 4242, 4242), 0);
    test::writeFile(m + "/rootfile", "keep");
    // Both names share one inode, so truncating cust/probe would also change what is read through
    // rootfile; the test relies on that further down. A hard link cannot cross file systems, which
    // is why rootfile lies on the mount too.
    ASSERT_EQ(::link((m + "/rootfile").c_str(), (m + "/cust/probe").c_str()), 0);
    // Quotes the option as it was typed, while the text built by `loop` below names the full path:
    // the first refusal judges the given name, the second reports a failed open.
    auto unknown = [&](const std::string& f) {
      return "UNKNOWN: check file '" + f + "' is not beneath the mount '" + m + "'\n";
    };
    auto loop = [&](const std::string& file) {
      return "CRIT: Failed to open check file '" + file + "' for writing on mount '" + m + "': open " + file +
             ": too many levels of symbolic links\n";
    };
    // A name that climbs out gives status 3, a link or a foreign directory gives 2. In
    // "sub/../../outside.txt" the first .. returns to the mount and the second leaves it, whereas
    // "in/../fine" ends at the mount itself plus "fine" and is accepted, although there is no
    // directory "in".
    const std::vector<Case> cases = {
        {{"check-mount", "-m", m, "-f", "../outside.txt"}, 3, unknown("../outside.txt")},
        {{"check-mount", "-m", m, "-f", "/../outside.txt"}, 3, unknown("/../outside.txt")},
        {{"check-mount", "-m", m + "/", "-f", "sub/../../outside.txt"}, 3, unknown("sub/../../outside.txt")},
        {{"check-mount", "-m", m}, 2, loop(m + "/.lastchk_testfile")},
        {{"check-mount", "-m", m, "-f", "dangling"}, 2, loop(m + "/dangling")},
        {{"check-mount", "-m", m, "-f", "up/outside.txt"}, 2, loop(m + "/up/outside.txt")},
        {{"check-mount", "-m", m, "-f", "cust/probe"},
         2,
         "CRIT: Failed to open check file '" + m + "/cust/probe' for writing on mount '" + m + "': open " +
             m + "/cust/probe: not writing a check file in a directory that root does not own\n"},
        {{"check-mount", "-m", m, "-f", "cust/new"},
         2,
         "CRIT: Failed to open check file '" + m + "/cust/new' for writing on mount '" + m + "': open " + m +
             "/cust/new: not writing a check file in a directory that root does not own\n"},
        {{"check-mount", "-m", m, "-f", "in/../fine"},
         0,
         "OK: 'tmpfs' is mounted on '" + m + "' with mount type 'tmpfs'.\n"},
    };
    expectCases(cases, [](const Case& c) { return runHere(c.args); });
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_EQ(test::readFile(target), "keep");
    EXPECT_EQ(test::readFile(m + "/rootfile"), "keep");
    EXPECT_FALSE(std::filesystem::exists(m + "/cust/new")) << "refused before it was created";
    EXPECT_TRUE(std::filesystem::exists(m + "/fine"));
    EXPECT_NE(l.log().find("checks.Mount: Received error placing RW check file '../outside.txt': check file "
                           "'../outside.txt' is not beneath the mount '" +
                           m + "'"),
              std::string::npos)
        << l.log();

    // The root mount: its entry in the namespace's table, the file written through "/".
    RunResult root = runHere({"check-mount", "-m", "/", "-f", m + "/rootcheck"});
    EXPECT_TRUE(root.exitedWith(0)) << test::describe(root);
    // Source and type of the root mount depend on the machine running the test, so any nonempty
    // value is accepted.
    EXPECT_TRUE(std::regex_match(root.out,
                                 std::regex(R"(OK: '[^']+' is mounted on '/' with mount type '[^']+'\.\n)")))
        << root.out;
    // The path given with -f is relative to "/", hence the same as the absolute one, and it lies
    // on the tmpfs, so the check of the root mount leaves nothing on the host's disk.
    EXPECT_NE(test::readFile(m + "/rootcheck").find("Writable mount check completed: "), std::string::npos);
  });
}

TEST(CheckMount, StackedMountsAndTheHostTable) {
  TempDir dir;
  const std::string m = dir / "m";
  test::makeDirs(m);
  LogNs l;
  l.ns.newPid = true;
  // Two mounts on one path differ just in their source names, which lets the answer show which
  // entry of the table was taken: it must be 'first'.
  l.ns.tmpfs.push_back({m, "1m", "first"});
  l.ns.tmpfs.push_back({m, "1m", "second"});
  test::runInNamespace(l.ns, [&] {
    RunResult r = runHere({"check-mount", "-m", m});
    EXPECT_EQ(r.out, "OK: 'first' is mounted on '" + m + "' with mount type 'tmpfs'.\n") << test::describe(r);
  });
}

TEST(CheckUptime, AgainstTheThresholds) {
  // Part of a regular expression shared by the rows below. Hours and minutes are optional because
  // a machine started moments ago prints seconds alone; the boot time is matched by its shape.
  const std::string up =
      R"(The current uptime \('(\d+h)?(\d+m)?\d+s', boot time '\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \S+'\))";
  struct UpCase {
    std::vector<std::string> args;
    int exit;
    std::string pattern;
  };
  // The real uptime is unknown, so the limits are extreme: 1000000h is over 110 years and 1s has
  // long passed, which fixes each outcome. A warning limit equal to the critical one (1h and 1h)
  // is refused because it must be strictly lower, and without -t the critical limit fails its 'gt'
  // rule. Parentheses are escaped where the text is a pattern.
  const UpCase cases[] = {
      {{"check-uptime", "-t", "1000000h"},
       0,
       "OK: " + up + R"( is less than the maximum uptime \('1000000h0m0s'\)\.)"},
      {{"cu", "-t", "1000000h", "-w", "999999h"},
       0,
       "OK: " + up + R"( is less than the maximum uptime \('1000000h0m0s', warn uptime '999999h0m0s'\)\.)"},
      {{"check-uptime", "-t", "1s"},
       2,
       "CRIT: " + up + R"( is greater than the maximum allowed uptime \('1s'\)!)"},
      {{"check-uptime", "-t", "1000000h", "-w", "1s"},
       1,
       "WARN: " + up + R"( is greater than the soft maximum allowed uptime \('1s'\)\.)"},
      {{"check-uptime", "-t", "1h", "-w", "1h"},
       3,
       R"(UNKNOWN: Key: 'CheckUptime.MaxUptimeWarn' Error:Field validation for 'MaxUptimeWarn' failed on the )"
       R"('ltfield' tag)"},
      {{"check-uptime"},
       3,
       R"(UNKNOWN: Key: 'CheckUptime.MaxUptimeCrit' Error:Field validation for 'MaxUptimeCrit' failed on the 'gt' tag)"},
  };
  LogNs l;
  for (const auto& c : cases) {
    RunResult r = test::runBinaryInNamespace(l.ns, c.args);
    EXPECT_TRUE(r.exitedWith(c.exit)) << ::testing::PrintToString(c.args) << test::describe(r);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.pattern + "\n"))) << r.out;
  }
}

// Processes of the user cwfh holding exactly the given numbers of descriptors, started in the
// calling PID namespace and killed on destruction.
class Holders {
 public:
  // The same number as cwfh has in kPasswd and kGroup; the checks select the holders by that name,
  // so the three must change together.
  static constexpr uid_t kUid = 4242;
  // Forks one child per count and returns after one byte has arrived from each, by which time the
  // children have opened their descriptors. A check started right after construction therefore
  // cannot see a holder that is still being set up.
  explicit Holders(const std::vector<int>& counts) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    for (int n : counts) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // The order matters: once setuid has given up root, clearing the groups and changing the
        // group would be refused. _exit leaves without running the exit handlers and buffered
        // output copied from the test process.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(1);
        // Changing the user cleared the dumpable flag, which would leave the process's /proc
        // files owned by root; the holder's own user must own them.
        ::prctl(PR_SET_DUMPABLE, 1);
        // Nothing but the readiness pipe survives; then exactly n descriptors.
        int w = ::fcntl(ready[1], F_DUPFD_CLOEXEC, 1000);
        ::close_range(0, static_cast<unsigned>(w) - 1, 0);
        ::close_range(static_cast<unsigned>(w) + 1, ~0u, 0);
        // Everything below the pipe's copy, which sits at 1000 or higher, has been closed, so
        // these opens take the numbers 0 to n-1. A failed open ends the child before it reports
        // ready.
        for (int i = 0; i < n; ++i)
          if (::open("/dev/null", O_RDONLY) < 0) ::_exit(1);
        if (::write(w, "r", 1) != 1) ::_exit(1);
        ::close(w);
        for (;;) ::pause();
      }
      pids_.push_back(pid);
    }
    ::close(ready[1]);
    char c;
    // The parent's write end is closed by now, so if a holder died early the read returns 0 once
    // the others are done, and the test fails instead of waiting forever.
    for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(::read(ready[0], &c, 1), 1) << "holder " << i;
    ::close(ready[0]);
  }
  // SIGKILL is sent to all before the first wait, so they end in parallel; waiting then reaps
  // them, as a zombie would still be listed under /proc.
  ~Holders() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// idle has an entry but no process in these tests, which separates a known user with nothing
// running (OK, 0 processes) from a name the database lacks (UNKNOWN).
const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "cwfh:x:4242:4242::/nonexistent:/bin/sh\n"
    "idle:x:4343:4343::/nonexistent:/bin/sh\n";
const char* const kGroup = "root:x:0:\ncwfh:x:4242:\nidle:x:4343:\n";

std::string fhMessage(std::string_view head, std::string_view user, int total, int procs, int soft,
                      double softPct, int hard, double hardPct) {
  return fmt::format(
      "{}\r\n\r\nUser: {}\r\nFiles Open: {} (across {} processes)\r\nSoft Limit: {} File Handlers ({:.2f} % "
      "of "
      "limit reached)\r\nHard Limit: {} File Handlers ({:.2f} % of limit reached)",
      head, user, total, procs, soft, softPct, hard, hardPct);
}

TEST(CheckFileHandlers, ProcessesHoldingKnownDescriptors) {
  LogNs l;
  l.ns.newPid = true;  // only the processes of this test are listed
  l.ns.passwd = kPasswd;
  l.ns.group = kGroup;
  test::runInNamespace(l.ns, [&] {
    // 10 + 20 + 0 gives 30 descriptors across 3 processes: the holder with none still counts as a
    // process.
    Holders holders({10, 20, 0});
    // Reaching the percentage is enough: 30 of 60 is 50%, which trips -p 50. With -L 1000 the hard
    // share is just 3%, so the second row stays a warning; without -L and -P the hard limit takes
    // the soft values and the third row turns critical. The idle row shows 30 as the default
    // percentage, and a soft limit of 1 is refused while 2 is accepted.
    const std::vector<Case> cases = {
        {{"check-filehandlers", "-u", "cwfh", "-l", "100", "-p", "50"},
         0,
         fhMessage("OK: File handlers within limits.", "cwfh", 30, 3, 100, 30, 100, 30) +
             " | 'Checked_Processes'=3;;;; 'Files_Open_Soft'=30;100;;; 'Files_Open_Hard'=30;100;;; "
             "'Files_Open_Soft_Percent'=30%;50;;; 'Files_Open_Hard_Percent'=30%;50;;;\n"},
        {{"cfh", "-u", "cwfh", "-l", "60", "-p", "50", "-L", "1000", "-P", "90", "-w", "1"},
         1,
         fhMessage("WARN: SOFT LIMIT REACHED!", "cwfh", 30, 3, 60, 50, 1000, 3) +
             " | 'Checked_Processes'=3;;;; 'Files_Open_Soft'=30;60;;; 'Files_Open_Hard'=30;1000;;; "
             "'Files_Open_Soft_Percent'=50%;50;;; 'Files_Open_Hard_Percent'=3%;90;;;\n"},
        {{"check-filehandlers", "-u", "cwfh", "-l", "60", "-p", "50", "-w", "0"},
         2,
         fhMessage("CRIT: HARD LIMIT REACHED!", "cwfh", 30, 3, 60, 50, 60, 50) +
             " | 'Checked_Processes'=3;;;; 'Files_Open_Soft'=30;60;;; 'Files_Open_Hard'=30;60;;; "
             "'Files_Open_Soft_Percent'=50%;50;;; 'Files_Open_Hard_Percent'=50%;50;;;\n"},
        {{"check-filehandlers", "-u", "idle", "-l", "2", "-L", "1"},
         0,
         fhMessage("OK: File handlers within limits.", "idle", 0, 0, 2, 0, 1, 0) +
             " | 'Checked_Processes'=0;;;; 'Files_Open_Soft'=0;2;;; 'Files_Open_Hard'=0;1;;; "
             "'Files_Open_Soft_Percent'=0%;30;;; 'Files_Open_Hard_Percent'=0%;30;;;\n"},
        // A user the database does not know runs nothing: not an OK with 0 processes.
        {{"check-filehandlers", "-u", "nosuchuser", "-l", "100"},
         3,
         "UNKNOWN: user: unknown user nosuchuser\n"},
        {{"check-filehandlers", "-l", "1"},
         3,
         "UNKNOWN: Key: 'CheckFileHandlers.WarnCnt' Error:Field validation for 'WarnCnt' failed on the 'gt' "
         "tag\n"},
    };
    expectCases(cases, [](const Case& c) { return runHere(c.args); });

    // Without --user every process counts: this one, the holders and the check itself.
    RunResult all = runHere({"check-filehandlers", "-l", "100000"});
    EXPECT_TRUE(all.exitedWith(0)) << test::describe(all);
    EXPECT_NE(all.out.find("\r\nUser: (None)\r\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("(across 5 processes)"), std::string::npos) << all.out;
    // The performance data after the last "|" holds the five values with their thresholds.
    std::string perf = all.out.substr(all.out.rfind('|') + 1);
    // The total is not predictable here, so the back reference \1 merely requires the hard count
    // to equal the soft count. The share of 100000 is tiny and may be printed with an exponent,
    // which is why the class allows e and a minus sign.
    EXPECT_TRUE(std::regex_match(
        perf, std::regex(" 'Checked_Processes'=5;;;; 'Files_Open_Soft'=(\\d+);100000;;; "
                         "'Files_Open_Hard'=\\1;100000;;; 'Files_Open_Soft_Percent'=[0-9.e-]+%;"
                         "30;;; 'Files_Open_Hard_Percent'=[0-9.e-]+%;30;;;\n")))
        << perf;
  });
}

TEST(CheckFileHandlers, UnreadableDescriptorListsMakeItUnknown) {
  LogNs l;
  l.ns.newPid = true;
  l.ns.passwd = kPasswd;
  l.ns.group = kGroup;
  l.ns.dropDacCaps = true;  // the descriptor lists of cwfh's processes are closed to us now
  test::runInNamespace(l.ns, [&] {
    Holders holders({3, 4});
    RunResult r = runHere({"check-filehandlers", "-l", "100000"});
    EXPECT_TRUE(r.exitedWith(3)) << test::describe(r);
    // One line per holder, two in all, and the UNKNOWN prefix stands before the first alone. The
    // process numbers vary, so they are matched by pattern.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("UNKNOWN: open /proc/\\d+/fd: permission denied\n"
                                                   "open /proc/\\d+/fd: permission denied\n")))
        << r.out;
    // Processes of other users are filtered out before their descriptor lists are read.
    RunResult own = runHere({"check-filehandlers", "-u", "root", "-l", "100000"});
    EXPECT_TRUE(own.exitedWith(0)) << test::describe(own);
    // The test process and the check itself, both run by root. The holders are absent without
    // causing an error, unlike in the run above that had no --user.
    EXPECT_NE(own.out.find("(across 2 processes)"), std::string::npos) << own.out;
  });
  EXPECT_NE(l.log().find("checks.fhCheckProcAsync: Received error fetching open files for PID "),
            std::string::npos)
      << l.log();
}

}  // namespace
}  // namespace crate_warden
