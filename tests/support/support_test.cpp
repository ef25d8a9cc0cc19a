// SPDX-License-Identifier: MIT
#include "tests/support/support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/recording_logger.hpp"

namespace crate_warden::test {
namespace {

using namespace std::chrono_literals;

// Exercises the test support helpers themselves: running programs, isolating a child in
// namespaces, dropping root's permission override, temporary directories and the recording logger.
// The process tests compare the returned status, signal and streams with fixed values. The
// namespace tests put expectations inside the callback that runs in the child, then look at the
// host again to see that nothing leaked out. ChildFailuresReachTheParent underpins them: without
// it, a failed expectation in a child could go unnoticed.
TEST(RunProgram, CapturesStatusStreamsAndEnvironment) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    RunOptions options;
    std::string out, err;
    // A child ended by a signal has exitCode -1; one that exits by itself has signal 0.
    int exitCode, signal;
  };
  const std::vector<Case> cases = {
      {"status and both streams", {"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, "out\n", "err\n", 3, 0},
      {"exactly the given environment", {"env"}, RunOptions({"A=1", "B=two words"}), "A=1\nB=two words\n", "", 0, 0},
      {"empty environment", {"env"}, {}, "", "", 0, 0},
      {"inherited environment with override",
       {"sh", "-c", "echo \"$CW_SUPPORT_PROBE\""},
       RunOptions({"CW_SUPPORT_PROBE=given"}, true),
       "given\n",
       "",
       0,
       0},
      {"working directory", {"pwd"}, RunOptions({}, false, dir.path()), dir.path() + "\n", "", 0, 0},
      {"standard input is empty", {"cat"}, {}, "", "", 0, 0},
      // The test process ignores SIGPIPE; the child must not inherit that.
      {"default signal handling", {"sh", "-c", "kill -PIPE $$; echo survived"}, {}, "", "", -1, SIGPIPE},
      // A background grandchild keeps the pipes open; the run still ends with its child.
      {"grandchild holding the pipes", {"sh", "-c", "sleep 30 & echo started"}, {}, "started\n", "", 0, 0},
  };
  ::setenv("CW_SUPPORT_PROBE", "inherited", 1);
  // An ignored signal stays ignored across exec, so unless the child resets it the shell would
  // outlive its own SIGPIPE and print "survived". The disposition belongs to the whole process,
  // hence the restore after the loop.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = c.options;
    // Shorter than the grandchild's 30-second sleep, so a run that waited for the pipes to close
    // would show up as a timeout.
    opts.timeout = 10s;
    auto r = runProgram(c.argv, opts);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << describe(r);
    EXPECT_EQ(r.signal, c.signal) << describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  ::signal(SIGPIPE, previous);
}

TEST(RunProgram, LargeOutputOnBothStreamsDoesNotDeadlock) {
  RunOptions opts;
  opts.timeout = 20s;
  // Both sizes far exceed a pipe's buffer. A reader that drained stdout to its end first would
  // hang: the shell would block writing stderr while still holding stdout open.
  auto r = runProgram({"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"}, opts);
  ASSERT_TRUE(r.exitedWith(0)) << describe(r).substr(0, 200);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 2000000u);
}

TEST(RunProgram, AbnormalEnds) {
  auto start = std::chrono::steady_clock::now();
  RunOptions opts;
  opts.timeout = 300ms;
  auto slow = runProgram({"sleep", "30"}, opts);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.signal, SIGKILL);
  // Generous for a loaded machine, yet well below the 30 seconds a completed sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  auto killed = runProgram({"sh", "-c", "kill -TERM $$"});
  EXPECT_FALSE(killed.timedOut);
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_EQ(killed.exitCode, -1);

  auto missing = runProgram({"/nonexistent/program"});
  EXPECT_NE(missing.startError.find("No such file"), std::string::npos) << missing.startError;
  // A program may also exit with 127 itself; startError is what marks a failed start.
  EXPECT_EQ(missing.exitCode, 127);
}

TEST(RunBinary, FindsTheBuiltExecutable) {
  // The path is fixed at build time; a test binary built before the executable still agrees.
  EXPECT_TRUE(crateWardenBinary().ends_with("/cmd/crate_warden/crate_warden"));
}

constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "cwfixtureuser:x:4242:4242:Fixture:/home/cwfixture:/bin/sh\n";

TEST(RunInNamespace, FixtureAccountsAreSeenOnlyInside) {
  // If the host had this account, the lookup inside the namespace would prove nothing.
  ASSERT_EQ(::getpwnam("cwfixtureuser"), nullptr) << "the host already has the fixture's user";
  NsOptions o;
  o.passwd = kPasswd;
  runInNamespace(o, [] {
    passwd* pw = ::getpwnam("cwfixtureuser");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_dir, "/home/cwfixture");
    EXPECT_EQ(pw->pw_uid, 4242u);
  });
  EXPECT_EQ(::getpwnam("cwfixtureuser"), nullptr);

  // The same mounts must also hold for an executed program; cat compares the file byte for byte,
  // where getpwnam checks only parsed fields.
  o.exec = {"cat", "/etc/passwd"};
  auto r = runInNamespace(o);
  EXPECT_TRUE(r.exitedWith(0)) << describe(r);
  EXPECT_EQ(r.out, kPasswd);
}

// A datagram socket bound at a path, as a log daemon listens at /dev/log.
class Listener {
 public:
  explicit Listener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the copy leaves out the last byte, so the path stays terminated.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // A failure is kept in bound_ so that the test can assert on it.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string receive() {
    char buf[256];
    // A Unix datagram is queued at the receiver before sendto returns, so there is nothing to wait
    // for after the child has sent it. An empty queue gives "" instead of a hang.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  bool bound_ = false;
};

bool sendTo(const std::string& path, std::string_view msg) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  bool ok = ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
            static_cast<ssize_t>(msg.size());
  ::close(fd);
  return ok;
}

TEST(RunInNamespace, TmpfsAndBindMountsStayInside) {
  TempDir dir;
  makeDirs(dir / "mnt");
  writeFile(dir / "mnt/host-file", "host");
  Listener listener(dir / "sock");
  ASSERT_TRUE(listener.bound());
  NsOptions o;
  // The setup depends on order: the tmpfs first, then the directories inside it, then the bind
  // onto a path in them. Directories made before the tmpfs would be hidden by it and left behind
  // on the host.
  o.tmpfs = {{dir / "mnt", "1m", "/dev/rbd0"}};
  o.makeDirs = {dir / "mnt/a/b"};
  o.binds = {{dir / "sock", dir / "mnt/a/b/log"}};
  std::string mnt = dir / "mnt";
  runInNamespace(o, [&] {
    EXPECT_NE(::access((mnt + "/host-file").c_str(), F_OK), 0) << "the tmpfs hides the directory's content";
    EXPECT_TRUE(sendTo(mnt + "/a/b/log", "hello"));
    std::string mountinfo = readFile("/proc/self/mountinfo");
    EXPECT_NE(mountinfo.find(mnt + " rw,nosuid,nodev"), std::string::npos);
    // mountinfo lists the filesystem type and then the source, so this finds a tmpfs that carries
    // a block device's name without needing the device.
    EXPECT_NE(mountinfo.find("tmpfs /dev/rbd0"), std::string::npos);
    writeFile(mnt + "/inside", "x");
  });
  // The bind mount exposes the same socket inode, so a message sent inside reaches the listener
  // outside.
  EXPECT_EQ(listener.receive(), "hello");
  EXPECT_EQ(readFile(dir / "mnt/host-file"), "host");
  EXPECT_NE(::access((dir / "mnt/inside").c_str(), F_OK), 0);
  EXPECT_NE(::access((dir / "mnt/a").c_str(), F_OK), 0);
}

TEST(RunInNamespace, MissingBindTargetIsCreatedAndRemoved) {
  TempDir dir;
  writeFile(dir / "source", "content");
  NsOptions o;
  o.binds = {{dir / "source", dir / "target"}};
  std::string target = dir / "target";
  runInNamespace(o, [&] { EXPECT_EQ(readFile(target), "content"); });
  // A bind mount needs an existing target, and one created in the host's directory outlives the
  // namespace unless it is removed.
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

TEST(RunInNamespace, NewPidNamespaceHasItsOwnProc) {
  NsOptions o;
  o.newPid = true;
  runInNamespace(o, [] {
    EXPECT_EQ(::getpid(), 1);
    char buf[64] = {};
    // /proc/self resolves in the PID namespace its proc mount belongs to, so the host's proc would
    // not give 1. readlink adds no terminator; the zeroed spare byte does.
    ASSERT_GT(::readlink("/proc/self", buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "1");
  });
  o.exec = {"sh", "-c", "echo $$; exit 7"};
  auto r = runInNamespace(o);
  EXPECT_TRUE(r.exitedWith(7)) << describe(r);
  EXPECT_EQ(r.out, "1\n");
}

void failInChild() {
  runInNamespace({}, [] { EXPECT_EQ(1, 2) << "child-side message"; });
}
void exitInChild() {
  runInNamespace({}, [] { ::_exit(4); });
}
void throwInChild() {
  runInNamespace({}, [] { throw std::runtime_error("thrown in child"); });
}

TEST(RunInNamespace, ChildFailuresReachTheParent) {
  // The macro passes only if its statement produces exactly one non-fatal failure containing the
  // text, so a child's failure must arrive once, with its message.
  EXPECT_NONFATAL_FAILURE(failInChild(), "child-side message");
  EXPECT_NONFATAL_FAILURE(exitInChild(), "ended inside the test function");
  EXPECT_NONFATAL_FAILURE(throwInChild(), "thrown in child");

  NsOptions o;
  // With allowExit, the early exit that failed above becomes an ordinary result.
  o.allowExit = true;
  auto r = runInNamespace(o, [] {
    std::printf("partial output");
    // _exit does not flush stdio, so buffered text would be lost without this.
    std::fflush(stdout);
    ::_exit(4);
  });
  EXPECT_TRUE(r.exitedWith(4));
  EXPECT_EQ(r.out, "partial output");
}

TEST(RunWithoutDacCaps, PermissionBitsApplyToRoot) {
  TempDir dir;
  std::string locked = dir / "locked";
  makeDirs(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  DIR* asRoot = ::opendir(locked.c_str());
  // Mode 0 denies the owner too, so opening succeeds only through root's override. Without that,
  // the EACCES below would not show that the capabilities were dropped.
  ASSERT_NE(asRoot, nullptr) << "the test runs without root's override";
  ::closedir(asRoot);
  runWithoutDacCaps([&] {
    errno = 0;
    EXPECT_EQ(::opendir(locked.c_str()), nullptr);
    EXPECT_EQ(errno, EACCES);
  });
}

TEST(TempDir, RemovesImmutableAndAppendOnlyContent) {
  std::string path;
  {
    // The inner scope ends the directory's life before the final checks; path keeps its name.
    TempDir dir;
    path = dir.path();
    makeDirs(dir / "sub/deeper");
    writeFile(dir / "sub/deeper/frozen", "x");
    writeFile(dir / "sub/log", "y");
    ::symlink("/etc/passwd", (dir / "sub/link").c_str());
    auto setFlag = [](const std::string& p, int flag) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      // The current flags are read first so that setting one keeps the others.
      bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                (flags |= flag, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
      if (fd >= 0) ::close(fd);
      return ok;
    };
    // The first attempt probes for support and may skip; after it, a failure to set a flag is a
    // real failure.
    if (!setFlag(dir / "sub/deeper/frozen", FS_IMMUTABLE_FL)) GTEST_SKIP() << "no inode flags on " << path;
    ASSERT_TRUE(setFlag(dir / "sub/log", FS_APPEND_FL));
    // An immutable directory refuses the removal of its entries, so clearing the file's flag alone
    // is not enough.
    ASSERT_TRUE(setFlag(dir / "sub/deeper", FS_IMMUTABLE_FL));
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // The link must be removed as a link, leaving its target alone.
  EXPECT_EQ(::access("/etc/passwd", F_OK), 0);
}

TEST(RecordingLogger, KeepsEveryMessageInOrderWithItsLevel) {
  RecordingLogger log;
  log.Debug("first {}", 1);
  log.Err("second");
  EXPECT_EQ(log.lines(), "DEBUG first 1\nERROR second\n");
  log.clear();
  log.Info("third");
  EXPECT_EQ(log.lines(), "INFO third\n");
}

}  // namespace
}  // namespace crate_warden::test
