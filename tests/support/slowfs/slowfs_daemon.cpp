// SPDX-License-Identifier: MIT
// slowfs: a FUSE passthrough over a backing directory that behaves like remote storage, for
// tests and benchmarks. See README.md beside this file.
//
//   slowfs [--latency DURATION] [--subtype NAME] [--fsname NAME] BACKING MOUNTPOINT
//
// It runs in the foreground until it is unmounted or sent SIGTERM/SIGINT. SIGUSR1 stalls it:
// every operation that arrives waits, unanswered, until SIGUSR2 resumes it. A waiting operation
// whose caller is killed (a process that ends) is answered with EINTR, as a network client's
// killable wait would give up, so a stalled mount never holds a dying process. SIGRTMIN+5 holds
// it: every operation that arrives is taken and never answered, interrupted or not, until
// SIGUSR2; its caller is held in the kernel even after SIGKILL.
#define FUSE_USE_VERSION 312

#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string g_backing;
long long g_latencyNs = 0;
// Whether listings give each entry's type; without, every entry reads DT_UNKNOWN, as on
// filesystems that do not keep the type in their directories.
bool g_listTypes = true;
std::atomic<bool> g_stalled{false};
std::atomic<bool> g_holding{false};

void onStall(int) { g_stalled.store(true); }
void onHold(int) { g_holding.store(true); }
void onResume(int) {
  g_stalled.store(false);
  g_holding.store(false);
}
void onInterrupt(int) {}

void sleepNs(long long ns) {
  struct timespec ts {
    static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The hold switch: the request has been taken from the kernel and is never answered, even when
// its caller is interrupted or killed, until the mount is resumed. The caller's thread then waits
// in the kernel beyond SIGKILL, as on CephFS whose metadata server stopped. Returns 0 once
// resumed.
int held() {
  while (g_holding.load()) sleepNs(5'000'000);
  return 0;
}

// The cost of one round trip to the remote side, and the place where a stalled mount stops
// answering. Returns 0, or -EINTR when the caller gave up while the mount was stalled.
int remote() {
  if (int r = held()) return r;
  while (g_stalled.load()) {
    if (::fuse_interrupted()) return -EINTR;
    sleepNs(5'000'000);
  }
  if (g_latencyNs > 0) sleepNs(g_latencyNs);
  return 0;
}

// Stalls, but costs no latency: operations that change things or move data.
int local() {
  if (int r = held()) return r;
  while (g_stalled.load()) {
    if (::fuse_interrupted()) return -EINTR;
    sleepNs(5'000'000);
  }
  return 0;
}

std::string real(const char* path) { return g_backing + path; }

int result(int rc) { return rc == -1 ? -errno : rc; }

int sfGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (int r = remote()) return r;
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::lstat(real(path).c_str(), st));
}

int sfReadlink(const char* path, char* buf, size_t size) {
  if (int r = local()) return r;
  ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n == -1) return -errno;
  buf[n] = '\0';
  return 0;
}

int sfOpendir(const char* path, struct fuse_file_info* fi) {
  if (int r = remote()) return r;
  DIR* d = ::opendir(real(path).c_str());
  if (d == nullptr) return -errno;
  fi->fh = reinterpret_cast<uint64_t>(d);
  return 0;
}

int sfReaddir(const char*, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
              enum fuse_readdir_flags) {
  if (int r = remote()) return r;
  DIR* d = reinterpret_cast<DIR*>(fi->fh);
  if (offset != ::telldir(d)) ::seekdir(d, offset);
  while (struct dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = g_listTypes ? static_cast<mode_t>(DTTOIF(e->d_type)) : 0;
    if (fill(buf, e->d_name, &st, ::telldir(d), static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int sfReleasedir(const char*, struct fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int sfMknod(const char* path, mode_t mode, dev_t rdev) {
  if (int r = local()) return r;
  if (S_ISFIFO(mode)) return result(::mkfifo(real(path).c_str(), mode));
  return result(::mknod(real(path).c_str(), mode, rdev));
}

int sfMkdir(const char* path, mode_t mode) {
  if (int r = local()) return r;
  return result(::mkdir(real(path).c_str(), mode));
}

int sfUnlink(const char* path) {
  if (int r = local()) return r;
  return result(::unlink(real(path).c_str()));
}

int sfRmdir(const char* path) {
  if (int r = local()) return r;
  return result(::rmdir(real(path).c_str()));
}

int sfSymlink(const char* target, const char* path) {
  if (int r = local()) return r;
  return result(::symlink(target, real(path).c_str()));
}

int sfRename(const char* from, const char* to, unsigned int flags) {
  if (int r = local()) return r;
  return result(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int sfLink(const char* from, const char* to) {
  if (int r = local()) return r;
  return result(::link(real(from).c_str(), real(to).c_str()));
}

int sfChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::chmod(real(path).c_str(), mode));
}

int sfChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
  return result(::lchown(real(path).c_str(), uid, gid));
}

int sfTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  return result(::truncate(real(path).c_str(), size));
}

int sfUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (int r = local()) return r;
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), tv));
  return result(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int sfCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (int r = remote()) return r;
  int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd == -1) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int sfOpen(const char* path, struct fuse_file_info* fi) {
  if (int r = remote()) return r;
  int fd = ::open(real(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd == -1) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int sfRead(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  return result(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, offset)));
}

int sfWrite(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  return result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, offset)));
}

int sfStatfs(const char* path, struct statvfs* st) {
  if (int r = remote()) return r;
  return result(::statvfs(real(path).c_str(), st));
}

int sfRelease(const char*, struct fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int sfFsync(const char*, int datasync, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  int fd = static_cast<int>(fi->fh);
  return result(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

void* sfInit(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Every lookup and attribute read reaches us, as on a network filesystem without leases:
  // latency and stalls then apply to each operation the caller makes.
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // A caller that gives up is told to us with a signal; SIGUSR1, libfuse's default, is our
  // stall switch.
  cfg->intr = 1;
  cfg->intr_signal = SIGRTMIN + 4;
  return nullptr;
}

// "1ms", "250us", "2s", "0": a count and a unit.
bool parseDuration(std::string_view text, long long& ns) {
  std::size_t i = 0;
  long long n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') n = n * 10 + (text[i++] - '0');
  if (i == 0) return false;
  std::string_view unit = text.substr(i);
  if (unit == "ns" || (unit.empty() && n == 0))
    ns = n;
  else if (unit == "us" || unit == "µs")
    ns = n * 1000;
  else if (unit == "ms")
    ns = n * 1000000;
  else if (unit == "s")
    ns = n * 1000000000;
  else
    return false;
  return true;
}

int usage() {
  std::fputs(
      "usage: slowfs [--latency DURATION] [--subtype NAME] [--fsname NAME] [--no-types] BACKING MOUNTPOINT\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string subtype = "slowfs";
  std::string fsname = "slowfs";
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--latency" || a == "--subtype" || a == "--fsname") && i + 1 < argc) {
      std::string_view v = argv[++i];
      if (a == "--latency" && !parseDuration(v, g_latencyNs)) return usage();
      if (a == "--subtype") subtype = v;
      if (a == "--fsname") fsname = v;
    } else if (a == "--no-types") {
      g_listTypes = false;
    } else if (a.starts_with("-")) {
      return usage();
    } else {
      pos.emplace_back(a);
    }
  }
  if (pos.size() != 2) return usage();
  char* backing = ::realpath(pos[0].c_str(), nullptr);
  if (backing == nullptr) {
    std::perror(pos[0].c_str());
    return 1;
  }
  g_backing = backing;
  std::free(backing);
  if (g_backing == "/") g_backing.clear();

  struct sigaction sa {};
  sa.sa_handler = onStall;
  ::sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onResume;
  ::sigaction(SIGUSR2, &sa, nullptr);
  sa.sa_handler = onHold;
  ::sigaction(SIGRTMIN + 5, &sa, nullptr);
  // The interrupt signal (set in sfInit) only has to cut our sleeps short.
  sa.sa_handler = onInterrupt;
  ::sigaction(SIGRTMIN + 4, &sa, nullptr);

  static struct fuse_operations ops {};
  ops.getattr = sfGetattr;
  ops.readlink = sfReadlink;
  ops.mknod = sfMknod;
  ops.mkdir = sfMkdir;
  ops.unlink = sfUnlink;
  ops.rmdir = sfRmdir;
  ops.symlink = sfSymlink;
  ops.rename = sfRename;
  ops.link = sfLink;
  ops.chmod = sfChmod;
  ops.chown = sfChown;
  ops.truncate = sfTruncate;
  ops.open = sfOpen;
  ops.read = sfRead;
  ops.write = sfWrite;
  ops.statfs = sfStatfs;
  ops.release = sfRelease;
  ops.fsync = sfFsync;
  ops.opendir = sfOpendir;
  ops.readdir = sfReaddir;
  ops.releasedir = sfReleasedir;
  ops.init = sfInit;
  ops.utimens = sfUtimens;
  ops.create = sfCreate;

  std::string opts = "fsname=" + fsname + ",subtype=" + subtype + ",allow_other,default_permissions";
  std::vector<char*> fargv{argv[0], const_cast<char*>("-o"), opts.data(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fargv.size()) - 1, fargv.data());
  struct fuse* fs = ::fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr) return 1;
  if (::fuse_mount(fs, pos[1].c_str()) != 0) {
    ::fuse_destroy(fs);
    return 1;
  }
  struct fuse_session* se = ::fuse_get_session(fs);
  ::fuse_set_signal_handlers(se);
  // Every caller blocked in a stall holds one thread; one more must be left to read the
  // kernel's interrupt requests, or a stalled mount would hold a dying process after all.
  struct fuse_loop_config* loop = ::fuse_loop_cfg_create();
  ::fuse_loop_cfg_set_max_threads(loop, 100000);
  int rc = ::fuse_loop_mt(fs, loop);
  ::fuse_loop_cfg_destroy(loop);
  ::fuse_remove_signal_handlers(se);
  ::fuse_unmount(fs);
  ::fuse_destroy(fs);
  return rc == 0 ? 0 : 1;
}
