// SPDX-License-Identifier: MIT
// The permissions subcommand run as a program, with fixture account files in a private mount
// namespace. Every account's home directory lies below the test's temporary directory, so both
// of its home roots (under the chroot root and under "/") stay inside it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fsutils/fs_attrs.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

using test::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

// Both constants are single bits of the flag word that getAttrs returns. The tests mask with them
// before comparing, so other flags that a filesystem sets on its own do not disturb the result.
constexpr uint32_t kImmutable = 0x10;
constexpr uint32_t kAppend = 0x20;

// Uses lstat, so a symbolic link is described itself and not its target. A function that returns a
// value cannot use ASSERT; after a failed lstat the test goes on with a zeroed struct.
struct ::stat statOf(const std::string& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Opening with O_NONBLOCK keeps a FIFO from blocking the test. When getAttrs gives no value the
// result is 0, the same as a path with no flags set.
uint32_t flagsOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  auto w = fsutils::getAttrs(fd);
  ::close(fd);
  return w.value_or(0);
}

void setFlags(const std::string& path, uint32_t bits) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_TRUE(fsutils::setAttrs(fd, bits));
  ::close(fd);
}

// The owner, group and permission bits of path, as "uid:gid 0mode".
std::string ownerMode(const std::string& path) {
  auto st = statOf(path);
  // The mask drops the file type bits and {:o} prints no leading zeros: a backup fixed to 0660
  // reads "4242:4243 660", and a home root at mode 0 reads "4242:4243 0".
  return fmt::format("{}:{} {:o}", st.st_uid, st.st_gid, st.st_mode & 07777);
}

// Moves access and modification time back from now, so an age of 3h subtracts 10800 seconds. Set a
// directory's age after its entries exist, because creating an entry renews the directory's
// modification time.
void setAge(const std::string& path, std::chrono::seconds age) {
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= age.count();
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The log is carried as text because the directory it was written to belongs to a single call of
// run().
struct PermsRun {
  RunResult result;
  std::string log;
};

// A test first collects accounts as lines of passwd, group and shadow, builds the trees on the
// real disk, then calls run(), which hands the account text to the namespace. The trees outlive a
// run, so a second run in the same test starts from what the first one changed, while the log
// starts empty each time.
class Perms : public ::testing::Test {
 protected:
  // The chroot root must exist even in tests that use only the homes outside it, since a run that
  // cannot lstat it ends as UNKNOWN before examining an account.
  void SetUp() override { test::makeDirs(chroot_); }

  // An account with its primary group; its home directory is real_/name unless given.
  void account(const std::string& name, int uid, const std::string& password,
               std::optional<std::string> homeDir = std::nullopt) {
    std::string home = homeDir.value_or(real_ + "/" + name);
    // The primary group is uid + 1, so uid 4242 gets gid 4243. As the two differ, a mix-up of
    // owner and group shows in the "uid:gid" strings.
    passwd_ += fmt::format("{}:x:{}:{}:{}:{}:/bin/sh\n", name, uid, uid + 1, name, home);
    group_ += fmt::format("{}_g:x:{}:\n", name, uid + 1);
    shadow_ += fmt::format("{}:{}:19000:0:99999:7:::\n", name, password);
  }
  // The account's home root under the chroot root and under "/".
  std::string chrootHome(const std::string& name) const { return chroot_ + real_ + "/" + name; }
  // This is the home field as account() writes it. Since real_ is absolute, chrootHome repeats the
  // whole path behind the chroot root: with a temporary directory T the two roots are T/real/name
  // and T/chroot/T/real/name.
  std::string realHome(const std::string& name) const { return real_ + "/" + name; }

  static void dir(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0) {
    test::makeDirs(path, mode);
    // The chmod sets the exact mode whatever the umask took away, and also resets a directory that
    // exists already. Only the last component gets this mode and owner; parents stay as makeDirs
    // creates them.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0);
  }
  // Also works on a file that exists: content, mode and owner go back to the given values, which
  // lets a loop put a fixed backup back to its unfixed state. Writing renews the modification
  // time, so set the age afterwards.
  static void file(const std::string& path, mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0) {
    test::writeFile(path, "backup", mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0);
  }

  // ns is a copy, and its three account files are replaced by the fixture's text, so callers can
  // only add other options such as binds, the working directory or dropped capabilities. An empty
  // chroot selects chroot_.
  PermsRun run(const std::vector<std::string>& args, test::NsOptions ns = {}, std::string chroot = "") {
    // A fresh directory is bound over /var/log for each call, so assertions on the log see this
    // run alone.
    test::TempDir logDir("cw_e2e_perms_log");
    ns.passwd = passwd_;
    ns.group = group_;
    ns.shadow = shadow_;
    ns.binds.push_back({logDir.path(), "/var/log"});
    ns.run.env.push_back("HOME=" + dir_.path());
    std::vector<std::string> full = {"-d", "-c", chroot.empty() ? chroot_ : chroot, "permissions"};
    full.insert(full.end(), args.begin(), args.end());
    PermsRun pr;
    if (prefix_.empty()) {
      pr.result = test::runBinaryInNamespace(ns, full);
    } else {
      // The command line becomes the prefix program with its options, then the binary, then the
      // binary's own arguments, as in "strace -f ... <binary> -d -c <chroot> permissions -r
      // <report>".
      ns.exec = prefix_;
      ns.exec.push_back(test::crateWardenBinary());
      ns.exec.insert(ns.exec.end(), full.begin(), full.end());
      pr.result = test::runInNamespace(ns);
    }
    std::string logFile = logDir / "cratewarden/cratewarden.log";
    // The log is read while logDir is still in scope. A run that wrote none leaves the string
    // empty.
    if (std::filesystem::exists(logFile)) pr.log = test::readFile(logFile);
    return pr;
  }

  // Must stay the first data member: members are initialised in order of declaration, and the
  // paths below are built from it.
  test::TempDir dir_{"cw_e2e_perms"};
  std::string chroot_ = dir_ / "chroot";
  std::string real_ = dir_ / "real";
  std::string report_ = dir_ / "mismatched.report";
  std::string passwd_ = "root:x:0:0:root:/root:/bin/sh\n";
  // The group "shared" is no account's primary group. It exists so that a run with -g has a target
  // gid, 5000, that differs from every uid + 1.
  std::string group_ = "root:x:0:\nshared:x:5000:\n";
  std::string shadow_ = "root:*:19000:0:99999:7:::\n";
  std::vector<std::string> prefix_;  // run() runs the binary through this program when set
};

// A check that would check nothing answers UNKNOWN, as the per-account file-age check does: a
// mistyped pattern must not keep the check green. A fix or dry run over no account completes.
TEST_F(Perms, NoMatchingAccountWritesNoReport) {
  // This name does not match the default pattern '(?i)_sqlbackup$', so the cases without -p select
  // no account either.
  account("plain", 4000, "*");
  const struct {
    std::vector<std::string> args;
    int exit;
    // A pattern is echoed with "|" shown as "¦": '^x|y$' comes back as '^x¦y$'. In a monitoring
    // plugin's output a raw bar would begin the performance data.
    std::string line;
  } cases[] = {
      {{"-k", "-r", report_}, 3, "UNKNOWN: No account matches '(?i)_sqlbackup$'.\n"},
      {{"-k", "-r", report_, "-A", "1h", "-p", "^x|y$"}, 3, "UNKNOWN: No account matches '^x¦y$'.\n"},
      {{"--perfdata", "-k", "-r", report_, "-p", "^nomatch$"},
       3,
       "UNKNOWN: No account matches '^nomatch$'.\n"},
      {{"-n", "-r", report_}, 0, "OK: Completed successfully. All defined checks pass.\n"},
      {{"-r", report_}, 0, "OK: Completed successfully. All defined checks pass.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto pr = run(c.args);
    EXPECT_TRUE(pr.result.exitedWith(c.exit)) << test::describe(pr.result);
    EXPECT_EQ(pr.result.out, c.line);
    EXPECT_FALSE(std::filesystem::exists(report_));
  }
}

// A password field that starts with "!" counts as locked, also with a hash behind it; "*", an
// empty field and a plain hash do not. With -H the target mode of a locked account's home root is
// 0, so three of the six roots mismatch. The upper-case name is among the six because the default
// pattern ignores case.
TEST_F(Perms, LockedStatesAndHardenedHomeRoots) {
  // Home roots already at 0770 and owned by their account: only the locked ones mismatch.
  const std::vector<std::pair<std::string, std::string>> accounts = {
      {"l1_sqlbackup", "!"}, {"l2_sqlbackup", "!!"}, {"l3_sqlbackup", "!$6$salt$hash"},
      {"u1_sqlbackup", "*"}, {"u2_sqlbackup", ""},   {"u3_SQLBACKUP", "$6$salt$hash"},
  };
  int uid = 4100;
  for (const auto& [name, pw] : accounts) {
    account(name, uid, pw);
    dir(realHome(name), 0770, uid, uid + 1);
    uid += 10;
  }
  account("x_sqlbackup_not", 4900, "!");  // does not match: never examined
  dir(realHome("x_sqlbackup_not"), 0700);

  auto pr = run({"-k", "-H", "-r", report_});
  EXPECT_TRUE(pr.result.exitedWith(2)) << test::describe(pr.result);
  EXPECT_EQ(pr.result.out, "CRIT: 3 of 6 total paths are mismatched; see " + report_ + " for details.\n");
  std::string want = "\n3 paths of 6 total paths are OK.\nThe following 3 paths are mismatched:\n\n\n";
  // Restarts the numbering of the setup loop. The three locked accounts come first in the list,
  // with uids 4100, 4110 and 4120, and their names are already in path order, so the expected
  // entries can be built in sequence.
  uid = 4100;
  for (int i = 0; i < 3; ++i, uid += 10) {
    // A mode is written in decimal, octal and letters: 0o770 is 7*64 + 7*8 = 504. Both sides show
    // the account's own uid and gid, so only the mode differs.
    want += fmt::format(
        "Directory {}:\n\t({}:{}, 504/0o770 (-rwxrwx---), ----------------------) does not match ({}:{}, "
        "0/0o0 "
        "(----------), ----------------------)!\n",
        realHome(accounts[i].first), uid, uid + 1, uid, uid + 1);
  }
  EXPECT_EQ(test::readFile(report_), want);
  EXPECT_EQ(ownerMode(realHome("l1_sqlbackup")), "4100:4101 770") << "check mode changes nothing";
}

TEST_F(Perms, UnknownMatchingNameStopsTheRun) {
  account("a_sqlbackup", 4242, "*");
  // The name is in shadow but not in passwd, so it is found as a matching account and then fails
  // the user lookup.
  shadow_ += "ghost_sqlbackup:!:19000:0:99999:7:::\n";
  dir(realHome("a_sqlbackup"));
  file(realHome("a_sqlbackup") + "/x.bak");
  auto pr = run({"-r", report_});
  EXPECT_TRUE(pr.result.exitedWith(3)) << test::describe(pr.result);
  EXPECT_EQ(pr.result.out, "UNKNOWN: user: unknown user ghost_sqlbackup\n");
  EXPECT_THAT(
      pr.log,
      HasSubstr("ops.Permissions: Received error getting usernames: user: unknown user ghost_sqlbackup"));
  // The valid account is left alone too, although this is a fixing run: one unknown name ends the
  // run before any path is changed.
  EXPECT_EQ(ownerMode(realHome("a_sqlbackup") + "/x.bak"), "0:0 644");
  EXPECT_FALSE(std::filesystem::exists(report_));
}

TEST_F(Perms, FixesBothHomeRootsAndHardensWithAndWithoutGroup) {
  account("a_sqlbackup", 4242, "!");
  // Each home root holds four paths that count: the root, db, x.bak and the directory old.bak.
  // notes.txt is neither counted nor changed, and old.bak gets the directory mode in spite of its
  // name.
  for (const auto& home : {chrootHome("a_sqlbackup"), realHome("a_sqlbackup")}) {
    dir(home + "/db");
    file(home + "/db/x.bak");
    file(home + "/db/notes.txt");
    dir(home + "/db/old.bak");
  }
  auto pr = run({"-H", "-r", report_});
  ASSERT_TRUE(pr.result.exitedWith(0)) << test::describe(pr.result) << pr.log;
  EXPECT_EQ(pr.result.out, "OK: Completed successfully. All defined checks pass.\n");
  for (const auto& home : {chrootHome("a_sqlbackup"), realHome("a_sqlbackup")}) {
    SCOPED_TRACE(home);
    EXPECT_EQ(ownerMode(home), "4242:4243 0");
    EXPECT_EQ(ownerMode(home + "/db"), "4242:4243 770");
    EXPECT_EQ(ownerMode(home + "/db/old.bak"), "4242:4243 770");
    EXPECT_EQ(ownerMode(home + "/db/x.bak"), "4242:4243 660");
    EXPECT_EQ(ownerMode(home + "/db/notes.txt"), "0:0 644") << "not a backup";
  }
  // The report lists what was found, sorted by path bytes across both home roots.
  std::string report = test::readFile(report_);
  // The total is two home roots times four paths. The report describes the state before the fix,
  // so all eight are listed though the run ended OK.
  EXPECT_THAT(report,
              HasSubstr("\n0 paths of 8 total paths are OK.\nThe following 8 paths are mismatched:\n"));
  // Both paths begin with the same temporary directory; after it "chroot" sorts before "real".
  EXPECT_LT(report.find("Directory " + chrootHome("a_sqlbackup") + ":"),
            report.find("Directory " + realHome("a_sqlbackup") + ":"));

  auto grouped = run({"-H", "-g", "shared", "-r", report_});
  ASSERT_TRUE(grouped.result.exitedWith(0)) << test::describe(grouped.result);
  // With -g the hardened home root keeps the group's access: the target is 070 instead of 0,
  // printed as "70".
  EXPECT_EQ(ownerMode(realHome("a_sqlbackup")), "4242:5000 70");
  EXPECT_EQ(ownerMode(realHome("a_sqlbackup") + "/db/x.bak"), "4242:5000 660");

  // A check with the same options finds nothing left to do, so the fix and the check agree on
  // every target.
  auto again = run({"-k", "-H", "-g", "shared", "-r", report_});
  EXPECT_TRUE(again.result.exitedWith(0)) << test::describe(again.result);
  EXPECT_EQ(again.result.out, "OK: 8 paths are OK.\n");
}

// The chroot tree on an unmounted volume: its mount point is there, the tree below it is not.
// Neither a check nor a fix may pass for a run over the homes outside the chroot alone.
TEST_F(Perms, MissingChrootTreeIsUnknownAndChangesNothing) {
  account("a_sqlbackup", 4242, "*");
  dir(realHome("a_sqlbackup") + "/db");
  file(realHome("a_sqlbackup") + "/db/x.bak");
  const std::string mountPoint = dir_ / "data";
  test::makeDirs(mountPoint);
  const std::string chroot = mountPoint + "/chroot/";
  // The error names the path without the trailing slash, while the log line expected below quotes
  // the chroot root as it was passed, slash included.
  const std::string error = "lstat " + mountPoint + "/chroot: no such file or directory";
  // The three modes are check, dry run and, with no option, a real fix. The same untouched tree
  // serves all of them, because none may change it.
  for (const std::vector<std::string>& mode : {std::vector<std::string>{"-k"}, {"-n"}, {}}) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    std::vector<std::string> args = {"-r", report_};
    args.insert(args.end(), mode.begin(), mode.end());
    auto pr = run(args, {}, chroot);
    EXPECT_TRUE(pr.result.exitedWith(3)) << test::describe(pr.result);
    EXPECT_EQ(pr.result.out, "UNKNOWN: " + error + "\n");
    EXPECT_THAT(pr.log,
                HasSubstr("ops.Permissions: Received error reading chroot root '" + chroot + "': " + error));
    EXPECT_THAT(pr.log, Not(HasSubstr("ops.evaluatePermsAsync:"))) << "no account examined";
    EXPECT_FALSE(std::filesystem::exists(report_));
    EXPECT_EQ(ownerMode(realHome("a_sqlbackup") + "/db"), "0:0 755");
    EXPECT_EQ(ownerMode(realHome("a_sqlbackup") + "/db/x.bak"), "0:0 644");
    EXPECT_FALSE(std::filesystem::exists(mountPoint + "/chroot"));
  }
}

TEST_F(Perms, AgeRulesForFilesAndDirectories) {
  using namespace std::chrono_literals;
  account("a_sqlbackup", 4242, "*");
  const std::string h = realHome("a_sqlbackup");
  dir(h, 0770, 4242, 4243);
  dir(h + "/old", 0770, 4242, 4243);
  dir(h + "/mid", 0770, 4242, 4243);
  dir(h + "/new", 0770, 4242, 4243);
  file(h + "/new/old.bak", 0644, 4242, 4243);  // old, immutable already, wrong mode
  file(h + "/new/fresh.bak", 0660, 4242, 4243);
  file(h + "/new/exact.7z", 0660, 4242, 4243);
  // The age has to be set before the immutable flag, since the kernel refuses to change the times
  // of an immutable file.
  setAge(h + "/new/old.bak", 3h);
  setFlags(h + "/new/old.bak", kImmutable);
  setAge(h + "/new/fresh.bak", 1h);
  setAge(h + "/old", 3h);
  setAge(h + "/mid", 90min);
  // The home root comes after everything created in it. At 3h it is old enough for both directory
  // rules, so its missing flags later on come from its being a home root and not from its age.
  setAge(h, 3h);
  auto pr = run({"-a", "2h", "-i", "2h", "-I", "1h", "-r", report_, "-w", "1"});
  ASSERT_TRUE(pr.result.exitedWith(0)) << test::describe(pr.result) << pr.log;
  // The kernel allows no mode change on an immutable file, so the flag had to be lifted for the
  // fix; the next expectation sees it set again.
  EXPECT_EQ(ownerMode(h + "/new/old.bak"), "4242:4243 660");
  EXPECT_EQ(flagsOf(h + "/new/old.bak") & (kImmutable | kAppend), kImmutable);
  EXPECT_EQ(flagsOf(h + "/new/fresh.bak") & (kImmutable | kAppend), 0u);
  EXPECT_EQ(flagsOf(h + "/old") & (kImmutable | kAppend), kImmutable);
  // At 90 minutes the directory has passed the 1h append limit but not the 2h immutable limit, so
  // it ends up with neither flag.
  EXPECT_EQ(flagsOf(h + "/mid") & (kImmutable | kAppend), 0u) << "--immut-age-dir rules out append-only";
  EXPECT_EQ(flagsOf(h) & (kImmutable | kAppend), 0u) << "the home root's flags are never touched";

  // Only --append-age-dir now: flags are only ever added, so the immutable directory becomes
  // immutable and append-only (its immutable flag is lifted for the change and set again).
  auto append = run({"-I", "1h", "-r", report_});
  ASSERT_TRUE(append.result.exitedWith(0)) << test::describe(append.result) << append.log;
  // Without -i the 1h append limit applies by itself, and the same 90 minutes are now enough. The
  // directory "new" was just created and still gets nothing.
  EXPECT_EQ(flagsOf(h + "/mid") & (kImmutable | kAppend), kAppend);
  EXPECT_EQ(flagsOf(h + "/old") & (kImmutable | kAppend), kImmutable | kAppend);
  EXPECT_EQ(flagsOf(h + "/new") & (kImmutable | kAppend), 0u);
}

TEST_F(Perms, ReportTextsAndCheckLines) {
  using namespace std::chrono_literals;
  account("a_sqlbackup", 4242, "*");
  const std::string h = realHome("a_sqlbackup");
  dir(h, 0770, 4242, 4243);
  file(h + "/a.bak", 0660, 4242, 4243);
  file(h + "/b.bak", 0644, 4242, 4243);
  setAge(h + "/a.bak", 3h);
  setAge(h + "/b.bak", 3h);
  setAge(h, 3h);
  // Modes appear in decimal first: 0o644 is 6*64 + 4*8 + 4 = 420, and the target 0o660 is 432.
  const std::string line = "File " + h + "/b.bak:\n\t(4242:4243, 420/0o644 (-rw-r--r--), ";
  const struct {
    std::vector<std::string> args;
    std::string out, head;
  } cases[] = {
      {{},
       "CRIT: 1 of 3 total paths are mismatched; see " + report_ + " for details.\n",
       "\n2 paths of 3 total paths are OK.\nThe following 1 paths are mismatched:\n\n\n"},
      {{"-A", "2h"},
       "CRIT: 1 of 3 total paths older than 2h0m0s are mismatched; see " + report_ + " for details.\n",
       "\n2 paths of 3 total paths older than 2h0m0s are OK.\nThe following 1 paths are mismatched:\n\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"-k", "-r", report_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto pr = run(args);
    EXPECT_TRUE(pr.result.exitedWith(2)) << test::describe(pr.result);
    EXPECT_EQ(pr.result.out, c.out);
    std::string report = test::readFile(report_);
    EXPECT_TRUE(report.starts_with(c.head + line)) << report;
    // The 22 flag characters depend on the filesystem below the temporary directory, so they are
    // copied from the report itself: its last 25 characters are those 22 and ")!" with a line
    // feed. The comparison therefore covers the text around them.
    EXPECT_TRUE(report.ends_with(") does not match (4242:4243, 432/0o660 (-rw-rw----), " +
                                 report.substr(report.size() - 25, 22) + ")!\n"))
        << report;
  }
  // A chmod leaves the modification time as it is, so b.bak still counts as 3h old in the next
  // check.
  ASSERT_EQ(::chmod((h + "/b.bak").c_str(), 0660), 0);
  auto ok = run({"-k", "-r", report_, "-A", "2h"});
  EXPECT_TRUE(ok.result.exitedWith(0)) << test::describe(ok.result);
  EXPECT_EQ(ok.result.out, "OK: 3 paths older than 2h0m0s are OK.\n");
  EXPECT_EQ(test::readFile(report_), "\n3 total paths older than 2h0m0s are OK.\n");
  // Every path is younger than 5h, so none is counted. With a matching account this is still OK,
  // unlike a pattern that selects no account.
  auto young = run({"-k", "-r", report_, "-A", "5h"});
  EXPECT_EQ(young.result.out, "OK: 0 paths older than 5h0m0s are OK.\n");
}

TEST_F(Perms, RelativeReportIsWrittenAtItsCanonicalPath) {
  account("a_sqlbackup", 4242, "*");
  dir(realHome("a_sqlbackup"));
  test::NsOptions ns;
  // The relative path is resolved from here, and "reports/sub/.." folds to "reports". Neither
  // directory exists beforehand, so the run has to create what the report needs.
  ns.run.cwd = dir_.path();
  auto pr = run({"-k", "-r", "reports/sub/../perms.report"}, ns);
  EXPECT_TRUE(pr.result.exitedWith(2)) << test::describe(pr.result);
  EXPECT_EQ(pr.result.out, "CRIT: 1 of 1 total paths are mismatched; see " + (dir_ / "reports/perms.report") +
                               " for details.\n");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "reports/perms.report"));
}

// ---- behaviours that guard the host -------------------------------------------------------

TEST_F(Perms, AccountWithTheRootAsHomeIsSkipped) {
  // Three ways to name no usable home: "/" itself, "/x/../", which reduces to "/", and an empty
  // field. The accounts are locked and -H is given, so without the skip the root directory would
  // be held to mode 0; -k keeps the run from changing anything.
  account("root_sqlbackup", 4300, "!", "/");
  account("dots_sqlbackup", 4400, "!", "/x/../");
  account("empty_sqlbackup", 4500, "!", "");
  account("a_sqlbackup", 4242, "*");
  dir(realHome("a_sqlbackup"), 0770, 4242, 4243);
  auto pr = run({"-k", "-H", "-r", report_});
  EXPECT_TRUE(pr.result.exitedWith(0)) << test::describe(pr.result);
  EXPECT_EQ(pr.result.out, "OK: 1 paths are OK.\n");
  for (const auto& name : {"root_sqlbackup", "dots_sqlbackup", "empty_sqlbackup"}) {
    EXPECT_THAT(pr.log, HasSubstr(fmt::format("of user '{}' is empty or '/'; skipping the account.", name)));
  }
}

TEST_F(Perms, SameHomeRootTwiceIsExaminedOnce) {
  account("a_sqlbackup", 4242, "*");
  // Only db gets the right owner here. The home root is created on the way as its parent and stays
  // with root, so it mismatches together with the 0644 backup: 2 of 3.
  dir(realHome("a_sqlbackup") + "/db", 0770, 4242, 4243);
  file(realHome("a_sqlbackup") + "/db/x.bak", 0644, 4242, 4243);
  // A chroot root of "//" leads to the same directory as the home root under "/". Examined twice,
  // the total would be 6 instead of 3.
  auto pr = run({"-k", "-r", report_, "-w", "0"}, {}, "//");
  EXPECT_TRUE(pr.result.exitedWith(2)) << test::describe(pr.result);
  EXPECT_EQ(pr.result.out, "CRIT: 2 of 3 total paths are mismatched; see " + report_ + " for details.\n");
}

// The start of the report entry of path (its state up to the flags) when the entry ends with
// the reason that its owner is not changed; "" otherwise.
std::string entryOf(const std::string& report, const std::string& path) {
  const std::string head = "File " + path + ":\n\t";
  const std::size_t at = report.find(head);
  if (at == std::string::npos) return "";
  const std::size_t end = report.find("\nFile ", at + 1);
  const std::string entry =
      report.substr(at + head.size(), end == std::string::npos ? end : end - at - head.size());
  if (!entry.ends_with(")!\n\tIt has more than one link; its owner is not changed.\n") &&
      !entry.ends_with(")!\n\tIt has more than one link; its owner is not changed."))
    return "";
  return entry.substr(0, entry.find("), ") + 1);
}

TEST_F(Perms, HardLinkedFileIsNotHandedOver) {
  account("a_sqlbackup", 4242, "*");
  const std::string h = realHome("a_sqlbackup");
  dir(h, 0770, 4242, 4243);
  // A file of the host linked into the home: its owner is not the account's, so it stays as it
  // is whatever fs.protected_hardlinks says, and the report says why. The account's own file
  // with a second name is handed over only where the kernel protects hard links.
  const std::string secret = dir_ / "secret";
  file(secret, 0600);
  ASSERT_EQ(::link(secret.c_str(), (h + "/secret.bak").c_str()), 0);
  file(h + "/mine.bak", 0644, 4242, 4243);
  ASSERT_EQ(::link((h + "/mine.bak").c_str(), (h + "/mine-too.bak").c_str()), 0);
  file(h + "/own.bak");
  for (const std::string protect : {"0", "1"}) {
    SCOPED_TRACE("fs.protected_hardlinks " + protect);
    test::writeFile(dir_ / "protect", protect + "\n");
    test::NsOptions ns;
    ns.binds.push_back({dir_ / "protect", "/proc/sys/fs/protected_hardlinks"});
    auto pr = run({"-a", "1ns", "-r", report_}, ns);
    if (protect == "0") {
      EXPECT_TRUE(pr.result.exitedWith(3)) << test::describe(pr.result);
      EXPECT_EQ(pr.result.out, "UNKNOWN: refusing to change owner, mode or flags of '" + h +
                                   "/mine-too.bak': it has 2 hard links and fs.protected_hardlinks is not 1\n"
                                   "refusing to change owner, mode or flags of '" +
                                   h +
                                   "/mine.bak': it has 2 hard links and fs.protected_hardlinks is not 1\n");
      EXPECT_EQ(ownerMode(h + "/mine.bak"), "4242:4243 644");
    } else {
      EXPECT_TRUE(pr.result.exitedWith(0)) << test::describe(pr.result);
      EXPECT_EQ(ownerMode(h + "/mine.bak"), "4242:4243 660");
    }
    EXPECT_EQ(ownerMode(secret), "0:0 600");
    EXPECT_EQ(flagsOf(secret) & kImmutable, 0u);
    EXPECT_EQ(ownerMode(h + "/own.bak"), "4242:4243 660");
    EXPECT_EQ(entryOf(test::readFile(report_), h + "/secret.bak"), "(0:0, 384/0o600 (-rw-------)")
        << test::readFile(report_);
    EXPECT_THAT(pr.log, HasSubstr("ops.fixPermsAsync: '" + h +
                                  "/secret.bak' has 2 links; its owner is not changed."));
  }
}

// Customers of one shared group (the README's --group sftpusers: files 0660, every customer in
// the group) can hard-link each other's backups: fs.protected_hardlinks lets a user link a file
// they can read and write. alice links bob's backup into her home. Fixing runs leave the inode
// with bob, who keeps reading his backup; alice's name for it stays mismatched, with the reason,
// and a check counts it. (The issue: each run handed the inode alice -> bob -> alice, and while
// alice owned it she could make it 0600.)
TEST_F(Perms, AnotherAccountsHardLinkedBackupStaysWithItsOwner) {
  account("alice_sqlbackup", 4100, "*");
  account("bob_sqlbackup", 4200, "*");
  const std::string alice = realHome("alice_sqlbackup"), bob = realHome("bob_sqlbackup");
  dir(alice, 0770, 4100, 5000);
  dir(bob, 0770, 4200, 5000);
  file(bob + "/db.bak", 0660, 4200, 5000);
  ASSERT_EQ(::link((bob + "/db.bak").c_str(), (alice + "/bobs.bak").c_str()), 0);
  // A change of owner moves the inode's change time, also one that bob's own home then undoes.
  const struct timespec changed = statOf(bob + "/db.bak").st_ctim;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto pr = run({"-g", "shared", "-r", report_});
    EXPECT_TRUE(pr.result.exitedWith(0)) << test::describe(pr.result) << pr.log;
    EXPECT_EQ(ownerMode(bob + "/db.bak"), "4200:5000 660");
    const struct timespec now = statOf(bob + "/db.bak").st_ctim;
    EXPECT_TRUE(now.tv_sec == changed.tv_sec && now.tv_nsec == changed.tv_nsec) << "the inode changed hands";
  }
  EXPECT_EQ(entryOf(test::readFile(report_), alice + "/bobs.bak"), "(4200:5000, 432/0o660 (-rw-rw----)")
      << test::readFile(report_);
  auto check = run({"-k", "-g", "shared", "-r", report_});
  EXPECT_TRUE(check.result.exitedWith(2)) << test::describe(check.result);
  EXPECT_THAT(check.result.out, ::testing::StartsWith("CRIT: 1 of "));
}

// Two accounts whose paths interleave ("x_sqlbackup-y" sorts between "x_sqlbackup" and the
// paths below it): the report and the fix errors follow the paths' order, not the accounts'.
TEST_F(Perms, ReportAndFixErrorsFollowThePathOrderAcrossAccounts) {
  const std::string x = realHome("x_sqlbackup"), y = realHome("x_sqlbackup-y");
  account("x_sqlbackup", 4242, "*");
  account("y_sqlbackup", 4300, "*", y);
  dir(x, 0770, 4242, 4243);
  dir(y, 0770, 4300, 4301);
  // Files of the accounts' own (a file of another owner would be left alone, not refused),
  // each with a name outside the homes too.
  const std::string secretX = dir_ / "secret-x", secretY = dir_ / "secret-y";
  file(secretX, 0600, 4242, 4243);
  file(secretY, 0600, 4300, 4301);
  struct Linked {
    std::string path, target;
    int links;
  };
  const std::vector<Linked> linked = {
      {y + "/m.bak", secretY, 2}, {x + "/a.bak", secretX, 3}, {x + "/z.bak", secretX, 3}};  // in path order
  for (const auto& l : linked) ASSERT_EQ(::link(l.target.c_str(), l.path.c_str()), 0);
  test::writeFile(dir_ / "zero", "0\n");
  test::NsOptions ns;
  ns.binds.push_back({dir_ / "zero", "/proc/sys/fs/protected_hardlinks"});
  auto pr = run({"-r", report_}, ns);
  EXPECT_TRUE(pr.result.exitedWith(3)) << test::describe(pr.result);
  std::string want = "UNKNOWN: ";
  for (const auto& l : linked) {
    if (&l != &linked.front()) want += "\n";
    want += fmt::format(
        "refusing to change owner, mode or flags of '{}': it has {} hard links and "
        "fs.protected_hardlinks is not 1",
        l.path, l.links);
  }
  EXPECT_EQ(pr.result.out, want + "\n");
  const std::string report = test::readFile(report_);
  std::size_t at = 0;
  for (const auto& l : linked) {
    std::size_t next = report.find("File " + l.path + ":\n");
    EXPECT_NE(next, std::string::npos) << l.path;
    EXPECT_GT(next, at) << l.path;
    at = next;
  }
  EXPECT_EQ(ownerMode(secretX), "4242:4243 600");
  EXPECT_EQ(ownerMode(secretY), "4300:4301 600");
}

TEST_F(Perms, CheckAndDryRunReportTheErrorsTheyMet) {
  account("a_sqlbackup", 4242, "*");
  const std::string h = realHome("a_sqlbackup");
  dir(h, 0755);
  file(h + "/x.bak", 0644, 4242, 4243);
  dir(h + "/shut", 0, 0, 0);  // unreadable once root cannot override permission bits
  for (const auto& mode : {"-k", "-n"}) {
    SCOPED_TRACE(mode);
    // Removed in each round, so the check that the report exists cannot be met by the file of the
    // mode before.
    std::filesystem::remove(report_);
    test::NsOptions ns;
    ns.dropDacCaps = true;
    auto pr = run({mode, "-r", report_}, ns);
    EXPECT_TRUE(pr.result.exitedWith(3)) << test::describe(pr.result);
    EXPECT_THAT(pr.result.out, HasSubstr("UNKNOWN: "));
    EXPECT_THAT(pr.result.out, HasSubstr(h + "/shut: permission denied"));
    EXPECT_TRUE(std::filesystem::exists(report_)) << "the report is written first";
  }
}

// Filesystems without inode flags answer the flag read with ENOTTY, or, as FUSE filesystems do
// (ceph-fuse: EINVAL on files), EINVAL, EOPNOTSUPP or ENOSYS; strace makes the read of one
// backup answer each. Its owner and mode are fixed all the same, and the flag the age rule asks
// for is named once as not enforced, in the log and in the metrics file. Any other failure of
// the read is an error that names the call and the path.
TEST_F(Perms, FlagReadsOfFilesystemsWithoutFlags) {
  using namespace std::chrono_literals;
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  account("a_sqlbackup", 4242, "*");
  const std::string h = realHome("a_sqlbackup");
  const std::string backup = h + "/a.bak";
  const std::string metrics = dir_ / "perms.prom";
  const std::string metric = "crate_warden_flag_targets_unenforced_paths{command=\"permissions\"} ";
  const std::string warning =
      "ops.Permissions: The filesystem of '" + h +
      "' keeps no inode flags: the immutable and append-only targets of 1 paths on it "
      "are not enforced.\n";
  // Each round first restores the unfixed state, because the round before may have fixed the
  // backup. Rewriting the file makes it new, so its age is set again to pass the 1h limit.
  for (const std::string err : {"EINVAL", "EOPNOTSUPP", "ENOSYS", "ENOTTY", "EIO"}) {
    SCOPED_TRACE(err);
    dir(h, 0770, 4242, 4243);
    file(backup, 0644);
    setAge(backup, 3h);
    // The -P filter limits the injected error to calls on this one backup. The flags of the home
    // root are read normally, which is why the warning and the metric count exactly 1 path.
    prefix_ = {
        "strace", "-f",  "-qq", "-o", "/dev/null", "-e", "trace=ioctl", "-e", "inject=ioctl:error=" + err,
        "-P",     backup};
    auto pr = run({"-r", report_, "-a", "1h", "--metrics-file", metrics});
    if (err == "EIO") {
      EXPECT_TRUE(pr.result.exitedWith(3)) << test::describe(pr.result);
      EXPECT_EQ(pr.result.out, "UNKNOWN: ioctl FS_IOC_GETFLAGS " + backup + ": input/output error\n");
      // A real read error stops the fix of this path before its owner or mode is touched, and the
      // metric stays at 0, because the path counts as failed and not as unenforced.
      EXPECT_EQ(ownerMode(backup), "0:0 644");
      EXPECT_THAT(test::readFile(metrics), HasSubstr(metric + "0\n"));
      continue;
    }
    EXPECT_TRUE(pr.result.exitedWith(0)) << test::describe(pr.result) << pr.log;
    EXPECT_EQ(ownerMode(backup), "4242:4243 660");
    EXPECT_EQ(flagsOf(backup) & kImmutable, 0u);
    EXPECT_THAT(pr.log, HasSubstr(warning));
    // The first and the last occurrence are at the same position only when the text appears a
    // single time.
    EXPECT_EQ(pr.log.find("keeps no inode flags"), pr.log.rfind("keeps no inode flags")) << "once";
    EXPECT_THAT(test::readFile(metrics), HasSubstr(metric + "1\n"));
  }
  // Without an age rule nothing is asked that could go unenforced: no warning, no figure.
  prefix_.clear();
  file(backup, 0644);
  auto plain = run({"-r", report_, "--metrics-file", metrics});
  EXPECT_TRUE(plain.result.exitedWith(0)) << test::describe(plain.result);
  EXPECT_THAT(plain.log, Not(HasSubstr("keeps no inode flags")));
  // The metric is missing altogether here, while the EIO round above writes it with the value 0.
  EXPECT_THAT(test::readFile(metrics), Not(HasSubstr("flag_targets_unenforced")));
}

// ---- the race -----------------------------------------------------------------------------

// While the binary fixes, another thread keeps replacing checked files and directories with
// symbolic links to canaries outside the home roots. The canaries must come out untouched.
TEST_F(Perms, SwapsForLinksNeverReachTheCanaries) {
  account("a_sqlbackup", 4242, "*");
  const std::string h = realHome("a_sqlbackup");
  dir(h);
  std::vector<std::string> targets;
  for (int d = 0; d < 40; ++d) {
    std::string sub = fmt::format("{}/d{:02}", h, d);
    dir(sub);
    targets.push_back(sub);
    for (int f = 0; f < 10; ++f) {
      std::string p = fmt::format("{}/f{}.bak", sub, f);
      file(p);
      // Directories and files are both swap targets: 40 directories with 10 backups each give 440
      // paths.
      targets.push_back(p);
    }
  }
  const std::string canaryFile = dir_ / "canary/shadow";
  const std::string canaryDir = dir_ / "canary/dir";
  dir(dir_ / "canary", 0700);
  dir(canaryDir, 0700);
  file(canaryFile, 0600);
  test::writeFile(canaryFile, "root:$6$salt$secret:19000:0:99999:7:::\n", 0600);
  // The canary directory holds the same names as every swapped directory, f0.bak to f9.bak. Had
  // the binary followed a directory link, it would have found matching backups there to change.
  for (int f = 0; f < 10; ++f) file(fmt::format("{}/f{}.bak", canaryDir, f), 0600);
  const std::string before = ownerMode(canaryFile) + "|" + ownerMode(canaryDir);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    // The step of 7 shares no factor with the 440 targets, so the index visits every one before it
    // repeats, and neighbouring swaps fall in different places of the tree.
    for (std::size_t i = 0; !stop.load(); i = (i + 7) % targets.size()) {
      const std::string& p = targets[i];
      const std::string aside = p + ".aside";
      struct ::stat st {};
      // Moving on is expected here: in the last round files become immutable, and the kernel
      // refuses to rename those.
      if (::lstat(p.c_str(), &st) != 0 || ::rename(p.c_str(), aside.c_str()) != 0) continue;
      if (::symlink(S_ISDIR(st.st_mode) ? canaryDir.c_str() : canaryFile.c_str(), p.c_str()) == 0) {
        swaps.fetch_add(1);
        // Leaves the link in place long enough for the binary to meet it; afterwards the link is
        // removed and the original moved back, so the tree is whole before the next swap.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ::unlink(p.c_str());
      }
      ::rename(aside.c_str(), p.c_str());
    }
  });
  int withSkips = 0;
  for (int round = 0; round < 6; ++round) {
    // Alternating targets, so every round has every path to fix; the last round sets flags too.
    std::vector<std::string> args = {
        "-r", report_, "-f", round % 2 ? "0o640" : "0o660", "-F", round % 2 ? "0o750" : "0o770"};
    if (round == 5) args.insert(args.end(), {"-a", "1ns"});
    auto pr = run(args);
    // A path swapped since the walk is skipped like one that vanished, never an error.
    EXPECT_TRUE(pr.result.exitedWith(0)) << test::describe(pr.result);
    // Counts rounds, not skipped paths. It shows that the binary did meet swapped paths, without
    // which untouched canaries would prove little.
    if (pr.log.find("disappeared; ignoring.") != std::string::npos) ++withSkips;
    EXPECT_EQ(ownerMode(canaryFile) + "|" + ownerMode(canaryDir), before) << "round " << round;
  }
  // The thread uses locals of this test by reference, so it has to be joined before they go. The
  // loop above uses EXPECT only, because returning early would destroy a joinable thread and end
  // the process.
  stop.store(true);
  swapper.join();
  EXPECT_GT(swaps.load(), 100u) << "the swaps must have happened";
  EXPECT_GT(withSkips, 0) << "and some of them under the binary's feet";
  EXPECT_EQ(ownerMode(canaryFile) + "|" + ownerMode(canaryDir), before);
  EXPECT_EQ(flagsOf(canaryFile) & (kImmutable | kAppend), 0u);
  EXPECT_EQ(flagsOf(canaryDir) & (kImmutable | kAppend), 0u);
  for (int f = 0; f < 10; ++f) EXPECT_EQ(ownerMode(fmt::format("{}/f{}.bak", canaryDir, f)), "0:0 600");
  RecordProperty("swaps", std::to_string(swaps.load()));
  RecordProperty("rounds_with_skips", withSkips);
}

}  // namespace
}  // namespace crate_warden
