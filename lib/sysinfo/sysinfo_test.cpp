// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sysinfo/disk_usage.hpp"
#include "lib/sysinfo/host.hpp"
#include "lib/sysinfo/mounts.hpp"
#include "lib/sysinfo/procfs.hpp"
#include "tests/support/ns_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace crate_warden::sysinfo {
namespace {

using test::TempDir;

// Checks disk usage, /proc parsing, boot time and mount tables by feeding in fixed inputs and
// comparing exact results, then running the readers on real state. Pure parsers get literal text
// or a filled statfs, while the readers get temporary trees that stand in for /proc, /sys and
// /dev. Where the live process is probed, the expected value is a change or a bound, since
// absolute counts differ between hosts. Some tests alter process-wide state such as the umask or
// open descriptors, and put it back before they end.
TEST(DiskUsage, PercentLeavesReservedBlocksOut) {
  struct Case {
    long bsize;
    unsigned long blocks, bfree, bavail;
    uint64_t total, free, used;
    double pct;
  };
  const Case cases[] = {
      // 100 blocks, 40 free of which 10 reserved: 60 used, 30 available -> 60/90.
      {4096, 100, 40, 30, 409600, 122880, 245760, 60.0 / 90.0 * 100},
      {1024, 10, 10, 10, 10240, 10240, 0, 0},
      {4096, 0, 0, 0, 0, 0, 0, 0},  // nothing used, nothing available
      {512, 8, 0, 0, 4096, 0, 4096, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    // Value-initialised, so the fields a case does not set, the filesystem type among them, are
    // zero and not stack garbage.
    struct ::statfs st {};
    st.f_bsize = c.bsize;
    st.f_blocks = c.blocks;
    st.f_bfree = c.bfree;
    st.f_bavail = c.bavail;
    DiskUsage u = usageFromStatfs(st);
    EXPECT_EQ(u.Total, c.total);
    // Free follows bavail and Used follows blocks minus bfree, so the two need not add up to
    // Total: in the first case 122880 + 245760 = 368640, which is 40960 (the 10 reserved blocks)
    // short of 409600.
    EXPECT_EQ(u.Free, c.free);
    EXPECT_EQ(u.Used, c.used);
    // The case with zero blocks also guards the division: 0/0 would give NaN, which compares
    // unequal to the expected 0.
    EXPECT_DOUBLE_EQ(u.UsedPercent, c.pct);
  }
}

// A FUSE filesystem that reports no used block gives no usage (the S3 clients' placeholders:
// s3fs 2^40-1 free blocks of 16 MiB, rclone 1 PiB); one that counts its blocks does, and so does
// an empty local filesystem.
TEST(DiskUsage, FuseWithoutUsedBlocksIsNotKnown) {
  constexpr long kFuse = 0x65735546, kTmpfs = 0x01021994;
  const struct {
    long type, bsize;
    unsigned long blocks, bfree;
    bool known;
  } cases[] = {
      {kFuse, 16777216, (1UL << 40) - 1, (1UL << 40) - 1, false},
      {kFuse, 4096, 274877906944, 274877906944, false},
      {kFuse, 4096, 1000, 400, true},
      {kTmpfs, 4096, 1000, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    struct ::statfs st {};
    st.f_type = c.type;
    st.f_bsize = c.bsize;
    st.f_blocks = c.blocks;
    // Equal free and available counts mean no reserved blocks, so whether a case is known depends
    // on its type and on blocks minus bfree: 1000 - 400 = 600 used makes the third one known.
    st.f_bfree = st.f_bavail = c.bfree;
    EXPECT_EQ(usageFromStatfs(st).Known, c.known);
  }
}

TEST(DiskUsage, RealTmpfsAndMissingPath) {
  test::NsOptions ns;
  TempDir dir;
  // A tmpfs of a set size makes the total predictable: 1m is 1024 * 1024 bytes, whatever the
  // host's disks look like.
  ns.tmpfs.push_back({dir.path(), "1m"});
  test::runInNamespace(ns, [&] {
    test::writeFile(dir / "f", std::string(256 * 1024, 'x'));
    auto u = diskUsage(dir.path());
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->Total, 1024u * 1024);
    // A lower bound, because tmpfs accounts in whole pages and may count more than the file's own
    // bytes.
    EXPECT_GE(u->Used, 256u * 1024);
    EXPECT_NEAR(u->UsedPercent, double(u->Used) / double(u->Used + u->Free) * 100, 1e-9);
  });
  auto missing = diskUsage(dir / "nope/");
  ASSERT_FALSE(missing);
  // The text is the bare cause with no "open PATH:" prefix, unlike the errors of the /proc
  // readers; the errno is carried separately.
  EXPECT_EQ(missing.error().text(), "no such file or directory");
  EXPECT_EQ(missing.error().errnum(), ENOENT);
}

TEST(ProcText, Parsers) {
  // The real ID (1001) differs from the effective one (0), so reading the wrong column would show
  // up as 0.
  EXPECT_EQ(parseStatusUid("Name:\tbash\nUid:\t1001\t0\t0\t0\nGid:\t5\n").value(), 1001u);
  EXPECT_FALSE(parseStatusUid("Name:\tbash\n"));
  EXPECT_FALSE(parseStatusUid("Uid:\tx\n"));
  EXPECT_EQ(parseStatBtime("cpu  1 2 3\nintr 5\nbtime 1765700000\nprocesses 9\n").value(), 1765700000);
  EXPECT_FALSE(parseStatBtime("cpu 1\n"));
  EXPECT_EQ(parseUptimeSeconds("12345.67 999.00\n").value(), 12345);
  EXPECT_FALSE(parseUptimeSeconds(""));
  // The length is given because the text holds NUL separators: built from a plain char pointer,
  // the view would end after PATH=/bin and never reach the container entry.
  EXPECT_TRUE(looksLikeContainer(std::string_view("PATH=/bin\0container=lxc\0", 25), ""));
  EXPECT_TRUE(looksLikeContainer("", "0::/docker/abc\n"));
  EXPECT_FALSE(looksLikeContainer(std::string_view("PATH=/bin\0X=1\0", 14), "0::/init.scope\n"));
  // The variable has to begin an entry; a plain substring search would wrongly match here.
  EXPECT_FALSE(looksLikeContainer("notcontainer=lxc", ""));
}

TEST(ProcText, ProbesOfThisProcess) {
  const struct {
    std::string_view text;
    std::optional<char> want;
  } states[] = {
      {"4242 (crate_warden) S 1 4242 4242 0 -1", 'S'},
      {"77 (a) R (b) D 1 2 3", 'D'},  // a name may hold ") R (": the last ')' ends it
      {"77 (x y) D", 'D'},
      {"77 (x)", std::nullopt},
      {"77 (x) ", std::nullopt},
      {"77 (x)R 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : states) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTaskState(c.text), c.want);
  }
  // System call number 0 is a real answer and must stay distinct from nullopt, so a caller has to
  // test the optional and not the number's truth.
  const struct {
    std::string_view text;
    std::optional<long> want;
  } calls[] = {
      {"257 0xffffff9c 0x7ffd5c3a 0x0 0x0 0x0 0x0 0x7ffd5c00 0x7f12\n", 257},
      {"0 0x3 0x7ffd 0x2000 0x0 0x0 0x0 0x7ffd 0x7f12\n", 0},
      {"running\n", std::nullopt},
      {"-1 0x7ffd5c3a 0x7f12\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTaskSyscall(c.text), c.want);
  }
  // Values are octal: 7027 loses its leading 7 and leaves 0027, while 9 is not an octal digit and
  // so yields nothing.
  const struct {
    std::string_view text;
    std::optional<mode_t> want;
  } masks[] = {
      {"Name:\tcrate_warden\nUmask:\t0022\nState:\tR (running)\n", 0022},
      {"Umask:\t0077\n", 0077},
      {"Umask: 7027\n", 0027},                             // permission bits only
      {"Name:\tx\nState:\tS (sleeping)\n", std::nullopt},  // before Linux 4.7
      {"Umask:\t\n", std::nullopt},
      {"Umask:\t9\n", std::nullopt},
  };
  for (const auto& c : masks) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseStatusUmask(c.text), c.want);
  }
  // The whole first word is compared, not its first character: "1 0" is on but "10" is off.
  const struct {
    std::string_view text;
    bool want;
  } hardlinks[] = {
      {"1\n", true},   {" 1", true}, {"1 0\n", true}, {"0\n", false},
      {"10\n", false}, {"", false},  {"\n", false},
  };
  for (const auto& c : hardlinks) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseProtectedHardlinks(c.text), c.want);
  }
}

// The readers behind the parsers, on this process itself.
TEST(ProcFs, ProbesOfThisProcess) {
  // The baseline is taken just before the open, so the test depends on the difference of one and
  // not on how many descriptors the test runner already holds.
  const int64_t before = openDescriptorCount().value();
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(openDescriptorCount().value(), before + 1);
  // Its /proc link opens the descriptor's object again.
  const int again = ::open(descriptorPath(fd).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  struct ::stat a {};
  struct ::stat b {};
  ASSERT_EQ(::fstat(fd, &a), 0);
  ASSERT_EQ(::fstat(again, &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ::close(again);
  ::close(fd);

  // A thread started is one more (at least: a sanitizer's runtime may start one of its own).
  const int64_t threads = threadCount().value();
  EXPECT_GE(threads, 1);
  // The new thread does the counting itself, so it is certain to be alive at that moment; the join
  // keeps the captured locals valid until it is done.
  std::thread([&] { EXPECT_GE(threadCount().value(), threads + 1); }).join();

  const mode_t saved = ::umask(027);
  EXPECT_EQ(fileCreationMask(), 027u);
  // umask returns the mask it replaces, so this one call both restores the saved mask and proves
  // that the read left 027 in place.
  EXPECT_EQ(::umask(saved), 027u);  // read, not changed

  TempDir dir;
  test::writeFile(dir / "on", "1\n");
  test::writeFile(dir / "off", "0\n");
  EXPECT_TRUE(protectedHardlinks(dir / "on"));
  EXPECT_FALSE(protectedHardlinks(dir / "off"));
  EXPECT_FALSE(protectedHardlinks(dir / "missing"));

  // A thread asleep in read(2) on an empty pipe, as a pool thread sleeps in a filesystem's call.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // Zero means not yet published, as no thread has that ID; the loop below waits for the reader to
  // store its own.
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = ::gettid();
    char c;
    [[maybe_unused]] ssize_t n = ::read(pipeFds[0], &c, 1);
  });
  while (tid == 0) std::this_thread::yield();
  std::optional<char> state;
  std::optional<long> call;
  // The reader publishes its ID before it enters read, so early samples may show it running or in
  // another call. State and call come from separate files and can disagree, hence the retry until
  // both match, bounded at 1000 rounds of 5 ms, or about 5 seconds.
  for (int i = 0; i < 1000 && (state != 'S' || call != SYS_read); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state = threadState(tid);
    call = threadSyscall(tid);
  }
  EXPECT_EQ(state, 'S');
  EXPECT_EQ(call, SYS_read);
  // Wakes the reader; without this byte its read would never return and the join would hang.
  ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
  reader.join();
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(ProcFs, FixtureTree) {
  TempDir root;
  // The names are chosen so that text order (10, 100, 2) differs from numeric order (2, 10, 100),
  // and self and abc must be skipped.
  for (const char* d : {"10", "2", "100", "self", "abc", "2/fd", "10/fd"}) test::makeDirs(root / d);
  test::writeFile(root / "2/status", "Name:\tx\nUid:\t33\t33\t33\t33\n");
  ASSERT_EQ(::symlink("/dev/null", (root / "2/fd/0").c_str()), 0);
  // The target does not exist as a file, so the entry is found only if the link's text is read and
  // not followed.
  ASSERT_EQ(::symlink("socket:[1234]", (root / "2/fd/7").c_str()), 0);
  ASSERT_EQ(::symlink("/x", (root / "10/fd/bad").c_str()), 0);

  ProcFs proc(root.path());
  auto list = proc.processes();
  ASSERT_TRUE(list);
  std::vector<int32_t> pids;
  for (auto p : *list) pids.push_back(p.Pid);
  EXPECT_EQ(pids, (std::vector<int32_t>{2, 10, 100}));

  EXPECT_EQ(proc.realUid(2).value(), 33u);
  // Process 100 has a directory but no status file, which gives the same ENOENT as a process that
  // has ended.
  auto gone = proc.realUid(100);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().errnum(), ENOENT);
  EXPECT_EQ(gone.error().text(), "open " + root.path() + "/100/status: no such file or directory");

  auto fds = proc.openFiles(2);
  ASSERT_TRUE(fds);
  // Keyed by descriptor because openFiles returns directory order, which the filesystem decides.
  std::map<uint64_t, std::string> byFd;
  for (const auto& f : *fds) byFd[f.Fd] = f.Path;
  EXPECT_EQ(byFd, (std::map<uint64_t, std::string>{{0, "/dev/null"}, {7, "socket:[1234]"}}));
  // One non-numeric name fails the whole listing instead of being skipped, unlike the non-numeric
  // entries of the root.
  auto bad = proc.openFiles(10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "strconv.ParseInt: parsing \"bad\": invalid syntax");
  auto noDir = proc.openFiles(100);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().errnum(), ENOENT);

  EXPECT_FALSE(ProcFs(root / "missing").processes());
}

TEST(ProcFs, OwnProcess) {
  ProcFs proc;
  auto list = proc.processes();
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::ranges::is_sorted(*list, {}, &Process::Pid));
  EXPECT_NE(std::ranges::find(*list, getpid(), &Process::Pid), list->end());
  EXPECT_EQ(proc.realUid(getpid()).value(), getuid());

  TempDir dir;
  test::writeFile(dir / "held", "");
  int fd = ::open((dir / "held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Listed while the file is still open; the result owns its strings, so closing the descriptor
  // before the checks does no harm.
  auto fds = proc.openFiles(getpid());
  ::close(fd);
  ASSERT_TRUE(fds);
  auto it = std::ranges::find(*fds, static_cast<uint64_t>(fd), &OpenFile::Fd);
  ASSERT_NE(it, fds->end());
  EXPECT_EQ(it->Path, dir / "held");
}

TEST(Host, BootTimeAndUptime) {
  auto up = uptime();
  ASSERT_TRUE(up);
  EXPECT_GT(*up, 0);

  TempDir proc;
  test::makeDirs(proc / "1");
  test::makeDirs(proc / "self");
  test::writeFile(proc / "stat", "cpu 1\nbtime 1700000000\n");
  test::writeFile(proc / "uptime", "100.5 1.0\n");
  TempDir root;
  // Neither an environ nor a cgroup file exists yet, so the host does not count as a container and
  // btime is used as it stands.
  EXPECT_EQ(Host(proc.path(), root.path()).bootTime().value(), 1700000000);

  // In a container the boot time comes from /proc/uptime.
  test::writeFile(proc / "self/cgroup", "0::/docker/abc\n");
  int64_t now = time(nullptr);
  auto guest = Host(proc.path(), root.path()).bootTime();
  ASSERT_TRUE(guest);
  // The 100.5 seconds of uptime count as 100; the margin of 2 absorbs the clock ticking between
  // the two readings.
  EXPECT_NEAR(*guest, now - 100, 2);

  // /proc/stat that may not be read falls back to sysinfo's uptime.
  test::writeFile(proc / "self/cgroup", "0::/init.scope\n");
  ::chmod((proc / "stat").c_str(), 0);
  // Mode 0 does not stop a process that holds the DAC override capability, as root normally does,
  // so it is dropped for the fallback to be reached.
  test::runWithoutDacCaps([&] {
    auto b = Host(proc.path(), root.path()).bootTime();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_NEAR(*b, time(nullptr) - uptime().value(), 2);
  });
  ::unlink((proc / "stat").c_str());
  // A missing stat file is reported as an error, in contrast to an unreadable one, which falls
  // back.
  EXPECT_EQ(Host(proc.path(), root.path()).bootTime().error().errnum(), ENOENT);
}

// Covers a line with an optional field (shared:1) and lines without, a space escaped as octal 040,
// and two mounts stacked on /data/x.
constexpr std::string_view kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
    "30 22 0:5 / /proc rw,nosuid - proc proc rw\n"
    "40 22 0:40 / /data/my\\040backups rw - ceph 10.0.0.1:/ rw,name=admin\n"
    "41 22 0:41 / /data/x rw - tmpfs tmpfs rw\n"
    "42 41 0:42 / /data/x rw - xfs /dev/mapper/vg-data rw\n";

TEST(MountTable, ParsesMountinfoInOrder) {
  auto t = parseMountTable(kMountinfo, "fixture");
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->size(), 5u);
  EXPECT_EQ((*t)[0].Device, "/dev/root");
  EXPECT_EQ((*t)[0].DevMajor, 8u);
  EXPECT_EQ((*t)[0].DevMinor, 1u);
  EXPECT_EQ((*t)[2].Mountpoint, "/data/my backups");
  EXPECT_EQ((*t)[2].Fstype, "ceph");
  EXPECT_EQ((*t)[2].Device, "10.0.0.1:/");
  EXPECT_EQ((*t)[3].Fstype, "tmpfs");
  EXPECT_EQ((*t)[4].Fstype, "xfs");

  // The older six-field mounts format goes through the same function with no flag to announce it.
  auto mounts = parseMountTable("/dev/rbd0 /mnt/r ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n", "m");
  ASSERT_TRUE(mounts) << mounts.error().text();
  ASSERT_EQ(mounts->size(), 2u);
  EXPECT_EQ((*mounts)[0].Device, "/dev/rbd0");
  EXPECT_EQ((*mounts)[0].Mountpoint, "/mnt/r");
  EXPECT_EQ((*mounts)[0].Opts, (std::vector<std::string>{"rw", "relatime"}));

  // A single malformed line rejects the whole table, even after a good one.
  EXPECT_FALSE(parseMountTable("22 1 8:1 / / rw - ext4 /dev/root rw\ngarbage\n", "bad"));
}

TEST(MountTable, FallsBackAndResolvesDevices) {
  TempDir dir;
  test::writeFile(dir / "mountinfo", kMountinfo);
  test::makeDirs(dir / "sys/dev/block");
  // The link is named by device number; its last component, sda1, is what turns /dev/root into
  // /dev/sda1. The target need not exist.
  ASSERT_EQ(::symlink("../../devices/pci0000:00/block/sda/sda1", (dir / "sys/dev/block/8:1").c_str()), 0);
  test::makeDirs(dir / "dev/dev/mapper");
  ASSERT_EQ(::symlink("../dm-3", (dir / "dev/dev/mapper/vg-data").c_str()), 0);

  // Sources are tried in order, so the missing first path must lead on to the second.
  MountTable table({dir / "missing", dir / "mountinfo"}, dir / "sys", dir / "dev");
  auto t = table.partitions();
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->size(), 5u);
  EXPECT_EQ((*t)[0].Device, "/dev/sda1");
  EXPECT_EQ((*t)[4].Device, "/dev/dm-3");

  auto none = MountTable({dir / "missing"}).partitions();
  ASSERT_FALSE(none);
  // With no source left to try, the errno of the failed open reaches the caller.
  EXPECT_EQ(none.error().errnum(), ENOENT);

  EXPECT_TRUE(MountTable().partitions());
}

}  // namespace
}  // namespace crate_warden::sysinfo
