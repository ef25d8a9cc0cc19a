// SPDX-License-Identifier: MIT
#include "tests/hostile/scene.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace crate_warden::hostile {

namespace {

// Compared with the tool's whole output after a cull, a dry run, a permissions fix and a summary
// report, so the final newline counts and any extra line fails the check.
const std::string kOk = "OK: Completed successfully. All defined checks pass.\n";

// Names in snapshot lines: printable ASCII as it is, everything else as \xNN.
std::string escaped(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    // Space (0x20) is escaped along with control bytes, bytes from 0x7f up and the backslash
    // itself. Snapshot lines thus keep one entry per line with fields split by spaces, and two
    // names cannot print alike: "a b" becomes a\x20b. The unsigned type matters, as a signed char
    // would make bytes from 0x80 up negative.
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

uint64_t contentHash(int dirfd, const char* name) {
  // O_NOFOLLOW and O_NONBLOCK cover a name that changed since statx: a link is refused and a pipe
  // cannot block the open. A file that cannot be opened hashes as 0, so the snapshot still gets
  // its line.
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
  }
  ::close(fd);
  return h;
}

std::string flagsAt(int dirfd, const char* name, mode_t mode) {
  // Only regular files and directories are opened to ask for flags, because opening a device or a
  // pipe can have effects of its own. The results stay distinct: "-" for no flags to ask for or a
  // file system without them, "?" for a failed open, otherwise hex, where the immutable bit shows
  // as 10.
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return "-";
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "?";
  int flags = 0;
  std::string out = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? fmt::format("{:x}", flags) : "-";
  ::close(fd);
  return out;
}

void snapshotInto(int dirfd, const std::string& rel, std::vector<std::string>& lines) {
  // From here the stream owns dirfd, and closedir at the end closes it, so the caller must not
  // close it again. The recursion keeps one descriptor open for each level it is down.
  DIR* d = ::fdopendir(dirfd);
  ASSERT_NE(d, nullptr) << rel;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  for (const auto& n : names) {
    struct statx st {};
    const std::string path = rel + "/" + escaped(n);
    // Each entry is looked up relative to the open directory and without following links, so a
    // link is recorded as itself and the walk never leaves the tree. An entry that cannot be read
    // still gets a line, so becoming unreadable counts as a change.
    if (::statx(::dirfd(d), n.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &st) != 0) {
      lines.push_back(path + " unreadable");
      continue;
    }
    std::string what;
    if (S_ISREG(st.stx_mode)) {
      what = fmt::format("{:016x}", contentHash(::dirfd(d), n.c_str()));
    } else if (S_ISLNK(st.stx_mode)) {
      char target[4096];
      ssize_t len = ::readlinkat(::dirfd(d), n.c_str(), target, sizeof target);
      // readlinkat adds no terminating NUL, so the length it returns bounds the text; a failed
      // read gives an empty target.
      what = "-> " + escaped(std::string_view(target, len > 0 ? static_cast<size_t>(len) : 0));
    } else if (S_ISCHR(st.stx_mode) || S_ISBLK(st.stx_mode)) {
      what = fmt::format("dev {}:{}", st.stx_rdev_major, st.stx_rdev_minor);
    }
    // The ctime catches what the other fields miss: a mode or owner changed and then set back
    // leaves them equal but moves the ctime. The access time is left out because hashing the files
    // may itself move it.
    lines.push_back(fmt::format("{} {:o} {}:{} {} nlink {} flags {} ctime {}.{:09} {}", path, st.stx_mode,
                                st.stx_uid, st.stx_gid, st.stx_size, st.stx_nlink,
                                flagsAt(::dirfd(d), n.c_str(), st.stx_mode), st.stx_ctime.tv_sec,
                                st.stx_ctime.tv_nsec, what));
    if (S_ISDIR(st.stx_mode)) {
      int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        lines.push_back(path + " cannot be listed");
        continue;
      }
      snapshotInto(sub, path, lines);
    }
  }
  ::closedir(d);
}

void copyTree(const std::string& from, const std::string& to) {
  DIR* d = ::opendir(from.c_str());
  ASSERT_NE(d, nullptr) << from;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string src = from + "/" + e->d_name, dst = to + "/" + e->d_name;
    struct ::stat st {};
    // An entry that vanished between readdir and here is skipped, since the source is a live
    // directory; a failure to write the copy, by contrast, ends this call through ASSERT.
    if (::lstat(src.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Made private first and given its real mode only once it is filled and has its owner. The
      // chmod at the end is also not subject to the umask, as mkdir's mode is.
      ASSERT_EQ(::mkdir(dst.c_str(), 0700), 0) << dst;
      copyTree(src, dst);
    } else if (S_ISREG(st.st_mode)) {
      test::writeFile(dst, test::readFile(src), st.st_mode & 07777);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t len = ::readlink(src.c_str(), target, sizeof target - 1);
      if (len < 0) continue;
      target[len] = '\0';
      ASSERT_EQ(::symlink(target, dst.c_str()), 0) << dst;
    } else {
      continue;  // no sockets, pipes or devices in the copy
    }
    // lchown sets the owner of a copied link itself; chown would change whatever the link points
    // at, which may lie outside the copy.
    ASSERT_EQ(::lchown(dst.c_str(), st.st_uid, st.st_gid), 0) << dst;
    if (S_ISDIR(st.st_mode)) {
      ASSERT_EQ(::chmod(dst.c_str(), st.st_mode & 07777), 0) << dst;
    }
  }
  ::closedir(d);
}

void appendLine(const std::string& path, const std::string& line) {
  std::string text = test::readFile(path);
  // Without this, a file whose last line lacks a newline would have the new entry glued to that
  // line, spoiling both records.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  // Mode and owner are read before the write and put back with it, so that a file such as shadow
  // keeps its restricted access in the copy. A missing file fails here instead of being created.
  struct ::stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  test::writeFile(path, text + line + "\n", st.st_mode & 07777);
  ASSERT_EQ(::chown(path.c_str(), st.st_uid, st.st_gid), 0) << path;
}

void mountOrFail(const char* source, const std::string& target, const char* type, unsigned long flags,
                 const char* data) {
  ASSERT_EQ(::mount(source, target.c_str(), type, flags, data), 0)
      << "mount " << source << " on " << target << ": " << std::strerror(errno);
}

// Builds the scene inside the namespace, and the order matters. The tmpfs comes first because all
// else lives on it; /etc is copied and edited before the copy is bound over it, since afterwards
// "/etc" names the copy; the root is made read-only last, when every mount point is in use.
void setUp(const Scene& s) {
  // Device nodes allowed: a test plants some to show they are never opened.
  mountOrFail("tmpfs", s.base, "tmpfs", MS_NOSUID, "size=2g,mode=0755");
  const std::string etc = s.base + "/etc";
  ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
  copyTree("/etc", etc);
  // An ASSERT returns only from the function it stands in, so a failure inside copyTree has to be
  // asked for here before the copy is edited and mounted.
  if (::testing::Test::HasFatalFailure()) return;
  // The account must be in the copied files before the tool runs, because tests pass its name for
  // -u and -g and then expect kUid and kGid as owner.
  appendLine(etc + "/passwd",
             fmt::format("{}:x:{}:{}:backup account:/home/{}:/bin/sh", kAccount, kUid, kGid, kAccount));
  appendLine(etc + "/group", fmt::format("{}:x:{}:", kAccount, kGid));
  appendLine(etc + "/shadow", fmt::format("{}:*:19000:0:99999:7:::", kAccount));
  test::writeFile(etc + "/nsswitch.conf", test::filesOnlyNsswitch());

  // The canary: what the tree's links point at. Old backups, one immutable, and a secret.
  test::makeDirs(s.canary + "/dir", 0700);
  test::writeFile(s.canary + "/secret", "root:$6$salt$hash:19000:0:99999:7:::\n", 0600);
  oldFile(s.canary + "/old.bak");
  oldFile(s.canary + "/dir/old.7z");
  oldFile(s.canary + "/dir/immutable.bak");
  {
    // The flag is set after oldFile has written the file and its times, since an immutable file
    // refuses such changes even from root.
    int fd = ::open((s.canary + "/dir/immutable.bak").c_str(), O_RDONLY | O_CLOEXEC);
    int flags = FS_IMMUTABLE_FL;
    if (fd >= 0) ::ioctl(fd, FS_IOC_SETFLAGS, &flags);  // tmpfs before Linux 6.0 keeps no flags
    if (fd >= 0) ::close(fd);
  }
  test::makeDirs(s.home);
  test::makeDirs(s.reports);
  test::makeDirs(s.base + "/log");

  mountOrFail(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr);
  mountOrFail((s.base + "/log").c_str(), "/var/log", nullptr, MS_BIND, nullptr);
  mountOrFail("tmpfs", "/home", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755");
  // With MS_BIND, the remount makes only the mount at "/" read-only. The scene's tmpfs, /etc,
  // /var/log and /home are mounts of their own and stay writable.
  mountOrFail("none", "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
}

std::vector<std::string> environment(const Scene& s) {
  return {"HOME=" + s.base, "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
}

// The lines of a and b that differ, for a readable failure.
std::string difference(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
      // When no newline is left, find returns npos and min cuts it to the size, so a last line
      // without a newline is kept. A final newline adds no empty entry.
      std::size_t end = std::min(s.find('\n', pos), s.size());
      out.push_back(s.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  };
  auto la = split(a), lb = split(b);
  // set_difference needs sorted input, and the callers' texts are two snapshots joined together,
  // each sorted only within itself. A changed line shows up twice: "y 2" against "y 3" gives "- y
  // 2" and "+ y 3".
  std::sort(la.begin(), la.end());
  std::sort(lb.begin(), lb.end());
  std::vector<std::string> gone, added;
  std::set_difference(la.begin(), la.end(), lb.begin(), lb.end(), std::back_inserter(gone));
  std::set_difference(lb.begin(), lb.end(), la.begin(), la.end(), std::back_inserter(added));
  std::string out;
  for (const auto& l : gone) out += "- " + l + "\n";
  for (const auto& l : added) out += "+ " + l + "\n";
  return out;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here, so
// base must be declared before the paths built from it. Only base is created now, as the mount
// point; setUp makes the others on the tmpfs that covers it.
Scene::Scene()
    : base(dir_ / "t"),
      root(base + "/chroot"),
      home(root + "/home/" + std::string(kAccount)),
      canary(base + "/canary"),
      reports(base + "/reports") {
  test::makeDirs(base);
}

void Scene::run(const std::function<void()>& fn) {
  test::NsOptions ns;
  ns.run.timeout = std::chrono::seconds(570);
  test::runInNamespace(ns, [&] {
    setUp(*this);
    // If setting up failed, some mounts may be absent and fn could run against the system's own
    // /etc, so nothing more is done.
    if (::testing::Test::HasFatalFailure()) return;
    // Taken after setUp, so its own changes do not count. fn itself must leave the canary and /etc
    // alone. An ASSERT that fails in fn returns only from fn, and the comparison below still runs.
    const std::string before = snapshot(canary) + snapshot("/etc");
    fn();
    const std::string after = snapshot(canary) + snapshot("/etc");
    EXPECT_TRUE(before == after) << "outside the tree, this changed:\n" << difference(before, after);
  });
}

test::RunResult Scene::tool(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const {
  // The root option goes ahead of the caller's arguments, so these may start with another global
  // option such as --metrics-file before the command name.
  std::vector<std::string> full = {"-c", root};
  full.insert(full.end(), args.begin(), args.end());
  return test::runBinary(full, environment(*this), timeout);
}

test::RunResult Scene::toolAfter(const std::string& shell, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) const {
  // The shell takes the first argument after the script as $0, here the binary, and the rest as
  // "$@", so no argument is split or expanded again. exec puts the binary in the shell's place: it
  // inherits settings such as a umask, and its exit status is the one returned.
  std::vector<std::string> argv = {"/bin/sh", "-c", shell + "\nexec \"$0\" \"$@\"", test::crateWardenBinary(),
                                   "-c",      root};
  argv.insert(argv.end(), args.begin(), args.end());
  test::RunOptions o(environment(*this));
  o.timeout = timeout;
  return test::runProgram(argv, o);
}

std::string Scene::log() const {
  // The tool's /var/log is the scene's log directory, bound there by setUp, so the log is read
  // from that side. Before anything is logged the result is empty.
  const std::string path = base + "/log/cratewarden/cratewarden.log";
  return exists(path) ? test::readFile(path) : "";
}

// ---- sweeps -----------------------------------------------------------------------------------

std::pair<long, long> summaryTotals(const std::string& report) {
  static const std::regex total("┃ Total ┃ +(\\d+) +┃");
  std::vector<long> found;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), total); it != std::sregex_iterator();
       ++it) {
    found.push_back(std::stol((*it)[1]));
  }
  // The report must hold exactly two totals, directories first and then files. Anything else gives
  // -1 for both, which no real count equals, so the caller's comparison fails.
  if (found.size() != 2) return {-1, -1};
  return {found[0], found[1]};
}

std::vector<std::string> prunedPaths(const std::string& report) {
  std::vector<std::string> out;
  // Exceptions are turned off, so broken JSON comes back as a discarded value and is reported as a
  // test failure. Valid JSON without a "pruned" object gives an empty list and no failure. The
  // keys come out sorted, as the library's default object is an ordered map.
  auto doc = nlohmann::json::parse(report, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << "the cull report is not valid JSON";
  if (doc.is_discarded() || !doc.contains("pruned") || !doc["pruned"].is_object()) return out;
  for (const auto& [key, value] : doc["pruned"].items()) out.push_back(key);
  return out;
}

// Runs the commands over one tree in an order that keeps the expected counts valid: checks and the
// dry run first, the permissions fix between two checks, and the real cull last, because it
// removes files the earlier counts include. The checks do not stop at a failure, so every result
// is filled in for the caller.
Sweep sweep(const Scene& s, const Expected& w, const std::string& shell) {
  auto run = [&](std::vector<std::string> args) {
    // The pattern goes right after the command name: {"cull", "-a", "720h"} becomes cull -p
    // PATTERN -a 720h. permissions takes it as -P. summary-report gets none, as its -p names the
    // output file.
    if (!w.pattern.empty() && args[0] != "summary-report")
      args.insert(args.begin() + 1, {args[0] == "permissions" ? "-P" : "-p", w.pattern});
    return shell.empty() ? s.tool(args) : s.toolAfter(shell, args);
  };
  Sweep r;
  const std::string& root = s.root;

  r.fileAge = run({"check-file-age", "-a", "24h"});
  {
    SCOPED_TRACE("check-file-age");
    EXPECT_TRUE(r.fileAge.exitedWith(w.fresh > 0 ? 0 : 2)) << test::describe(r.fileAge);
    EXPECT_EQ(r.fileAge.out,
              w.fresh > 0 ? fmt::format("OK: {} files under '{}' are newer than '24h0m0s'.\n", w.fresh, root)
                          : fmt::format("CRIT: No files under '{}' newer than '24h0m0s'!\n", root));
  }

  r.cullCheck = run({"cull", "-a", "720h", "-k"});
  {
    SCOPED_TRACE("cull --check");
    EXPECT_TRUE(r.cullCheck.exitedWith(w.old > 0 ? 1 : 0)) << test::describe(r.cullCheck);
    EXPECT_EQ(
        r.cullCheck.out,
        w.old > 0
            ? fmt::format("WARN: There are {} matching files under {} older than 720h0m0s.\n", w.old, root)
            : fmt::format("OK: There are no matching files under {} older than 720h0m0s.\n", root));
  }

  const std::string cullReports = s.reports + "/cull";
  r.cullDry = run({"cull", "-a", "720h", "-n", "-r", cullReports + "/"});
  {
    SCOPED_TRACE("cull --dry-run");
    EXPECT_TRUE(r.cullDry.exitedWith(0)) << test::describe(r.cullDry);
    EXPECT_EQ(r.cullDry.out, kOk);
    // The report's name carries a time stamp, so it is found by listing the directory. A directory
    // that was not made leaves the list empty and fails the count below.
    DIR* d = ::opendir(cullReports.c_str());
    std::vector<std::string> names;
    while (d != nullptr) {
      dirent* e = ::readdir(d);
      if (e == nullptr) break;
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    if (d != nullptr) ::closedir(d);
    EXPECT_EQ(names.size(), 1u);
    if (names.size() == 1) {
      r.cullReport = test::readFile(cullReports + "/" + names[0]);
      EXPECT_EQ(prunedPaths(r.cullReport).size(), static_cast<size_t>(w.old));
      // Removed so that another sweep of the same scene again finds exactly one report.
      test::removeTree(cullReports);
    }
  }

  const std::string permsReport = s.reports + "/perms.report";
  r.permsCheck = run({"permissions", "-k", "-r", permsReport});
  {
    SCOPED_TRACE("permissions --check");
    EXPECT_TRUE(r.permsCheck.exitedWith(w.permsPaths > 0 ? 2 : 0)) << test::describe(r.permsCheck);
    // Every path is expected to be mismatched at first, hence the same number twice. The check
    // after the fix expects that same number as OK.
    EXPECT_EQ(r.permsCheck.out,
              w.permsPaths > 0
                  ? fmt::format("CRIT: {} of {} total paths are mismatched; see {} for details.\n",
                                w.permsPaths, w.permsPaths, permsReport)
                  : "OK: 0 paths are OK.\n");
    // Kept now, because the next two runs are given the same report path.
    if (exists(permsReport)) r.permsReport = test::readFile(permsReport);
  }
  r.permsFix = run({"permissions", "-r", permsReport});
  {
    SCOPED_TRACE("permissions fixing");
    EXPECT_TRUE(r.permsFix.exitedWith(0)) << test::describe(r.permsFix);
    EXPECT_EQ(r.permsFix.out, kOk);
  }
  r.permsAgain = run({"permissions", "-k", "-r", permsReport});
  {
    SCOPED_TRACE("permissions --check after fixing");
    EXPECT_TRUE(r.permsAgain.exitedWith(0)) << test::describe(r.permsAgain);
    EXPECT_EQ(r.permsAgain.out, fmt::format("OK: {} paths are OK.\n", w.permsPaths));
  }

  const std::string stats = s.reports + "/stats.txt";
  r.summary = run({"summary-report", "--quiet", "--filepath", stats});
  {
    SCOPED_TRACE("summary-report");
    EXPECT_TRUE(r.summary.exitedWith(0)) << test::describe(r.summary);
    EXPECT_EQ(r.summary.out, kOk);
    if (exists(stats)) r.summaryText = test::readFile(stats);
    EXPECT_EQ(summaryTotals(r.summaryText), (std::pair<long, long>{w.dirs, w.files}));
  }

  r.cull = run({"cull", "-a", "720h"});
  {
    SCOPED_TRACE("cull");
    EXPECT_TRUE(r.cull.exitedWith(0)) << test::describe(r.cull);
    EXPECT_EQ(r.cull.out, kOk);
  }
  return r;
}

// ---- building trees ---------------------------------------------------------------------------

void setTimes(const std::string& path, time_t t) {
  const struct timespec ts[2] = {{t, 0}, {t, 0}};
  // Sets access and modification time to the same whole second, on a link itself and not on its
  // target.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void file(const std::string& path, time_t mtime, std::string_view content) {
  const auto slash = path.rfind('/');
  // A bare name or a file directly under "/" has no parent to create. The times are set last,
  // since writing the content would move the modification time to now.
  if (slash != std::string::npos && slash > 0) test::makeDirs(path.substr(0, slash));
  test::writeFile(path, content);
  setTimes(path, mtime);
}

void freshFile(const std::string& path) { file(path, ::time(nullptr)); }
void oldFile(const std::string& path) { file(path, kOld); }

// Makes levels directories, each inside the last and all with the same name, and returns a
// descriptor for the deepest, which the caller must close. Working from descriptors lets the chain
// grow past the longest path a system call accepts. Existing levels are reused; a level that
// cannot be opened ends the loop and gives -1.
int makeChain(const std::string& base, int levels, const std::string& name) {
  int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(at, 0) << base;
  for (int i = 0; i < levels && at >= 0; ++i) {
    if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)
      ADD_FAILURE() << "mkdirat: " << std::strerror(errno);
    int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    EXPECT_GE(next, 0) << "level " << i << ": " << std::strerror(errno);
    ::close(at);
    at = next;
  }
  return at;
}

int openBeneath(const std::string& base, std::string_view rel) {
  int at = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (at >= 0 && !rel.empty()) {
    const auto slash = rel.find('/');
    const std::string part(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (part.empty()) continue;
    // Without O_DIRECTORY, O_PATH with O_NOFOLLOW opens a link itself. As the last part, a link is
    // therefore returned as such; in the middle, the next openat fails on it and the result is -1.
    // For "a//b" the empty part is skipped. The caller closes the descriptor.
    int next = ::openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  return at;
}

std::string ownerModeAt(int dirfd, const std::string& name) {
  struct ::stat st {};
  // Describes a link itself, not its target, such as "0:0 600" for a private file of root's. A
  // missing name gives "", which equals no owner and mode a test expects.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
  return fmt::format("{}:{} {:o}", st.st_uid, st.st_gid, st.st_mode & 07777);
}

std::string ownerMode(const std::string& path) { return ownerModeAt(AT_FDCWD, path); }

bool exists(const std::string& path) {
  struct ::stat st {};
  // A dangling link counts as existing, because lstat looks at the name and not at what it points
  // to.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string snapshot(const std::string& dir) {
  std::vector<std::string> lines;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A missing directory becomes text and not a failure, so one that disappears between two
  // snapshots shows as a difference.
  if (fd < 0) return dir + " missing\n";
  snapshotInto(fd, dir, lines);
  // readdir promises no order, so without sorting two snapshots of an unchanged tree could differ.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace crate_warden::hostile
