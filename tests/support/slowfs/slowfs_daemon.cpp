// SPDX-License-Identifier: MIT
// slowfs: a FUSE passthrough over a backing directory that behaves like remote storage, for
// tests and benchmarks. See README.md beside this file.
//
//   slowfs [--latency DURATION] [--subtype NAME] [--fsname NAME] [--no-types] [--renumber] [--stale-unlisted SUFFIX] BACKING MOUNTPOINT
//
// It runs in the foreground until it is unmounted or sent SIGTERM/SIGINT. SIGUSR1 stalls it:
// every operation that arrives waits, unanswered, until SIGUSR2 resumes it. A waiting operation
// whose caller is killed (a process that ends) is answered with EINTR, as a network client's
// killable wait would give up, so a stalled mount never holds a dying process. SIGRTMIN+5 holds
// it: every operation that arrives is taken and never answered, interrupted or not, until
// SIGUSR2; its caller is held in the kernel even after SIGKILL.
//
// The daemon's state is one State object, owned by main and handed to libfuse as its private
// data; the operations reach it through the FUSE context. The switch signals are blocked in
// every thread and taken by one thread of their own (Switchboard), so no signal handler touches
// the state.
#define FUSE_USE_VERSION 312

#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/text/text.hpp"

namespace {

// What the daemon serves and how. All but the switches is set before the mount and only read
// afterwards; the switches are flipped by the Switchboard while operations read them.
struct State {
  std::string backing;  // the served directory's real path; "" when it is "/"
  crate_warden::text::Duration latency{0};
  // Whether listings give each entry's type; without, every entry reads DT_UNKNOWN, as on
  // filesystems that do not keep the type in their directories.
  bool listTypes = true;
  // Whether every attribute read gives the object another inode number, as s3fs does after the
  // kernel dropped its entry: a number that identifies nothing.
  bool renumber = false;
  std::atomic<uint64_t> renumbered{0};
  // Names ending so answer ESTALE to an attribute read unless their directory is open for
  // listing: a walk sees them, an action that reaches them by a held directory never can (a
  // handle the storage has lost, e.g. after a server's failover).
  std::string staleSuffix;
  std::mutex listedMu;
  std::map<std::string, int> listed;  // directories open for listing, and how often
  std::atomic<bool> stalled{false};
  std::atomic<bool> holding{false};
};

// The running daemon's state, from inside an operation.
State& state() { return *static_cast<State*>(::fuse_get_context()->private_data); }

// SIGRTMIN is not a constant in glibc.
int holdSignal() { return SIGRTMIN + 5; }
// libfuse tells us of a caller that gave up with this signal; SIGUSR1, libfuse's default, is
// our stall switch.
int interruptSignal() { return SIGRTMIN + 4; }

// Takes the switch signals in a thread of its own and sets the state's switches. Constructed
// before any other thread starts: the threads libfuse starts later inherit the blocked signals,
// so every switch signal reaches this thread.
class Switchboard {
 public:
  explicit Switchboard(State& state) : state_(state) {
    ::sigemptyset(&signals_);
    for (int s : {SIGUSR1, SIGUSR2, holdSignal()}) ::sigaddset(&signals_, s);
    ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  Switchboard(const Switchboard&) = delete;
  Switchboard& operator=(const Switchboard&) = delete;
  ~Switchboard() {
    stopping_.store(true);
    ::pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      int sig = 0;
      if (::sigwait(&signals_, &sig) != 0) continue;
      if (stopping_.load()) return;
      if (sig == SIGUSR1) {
        state_.stalled.store(true);
      } else if (sig == SIGUSR2) {
        state_.stalled.store(false);
        state_.holding.store(false);
      } else {
        state_.holding.store(true);
      }
    }
  }

  State& state_;
  sigset_t signals_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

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
int held(const State& s) {
  while (s.holding.load()) sleepNs(5'000'000);
  return 0;
}

// Stalls, but costs no latency: operations that change things or move data. Returns 0, or
// -EINTR when the caller gave up while the mount was stalled.
int local() {
  const State& s = state();
  if (int r = held(s)) return r;
  while (s.stalled.load()) {
    if (::fuse_interrupted()) return -EINTR;
    sleepNs(5'000'000);
  }
  return 0;
}

// The cost of one round trip to the remote side, and the place where a stalled mount stops
// answering. Returns 0, or -EINTR when the caller gave up while the mount was stalled.
int remote() {
  if (int r = local()) return r;
  const long long ns = state().latency.count();
  if (ns > 0) sleepNs(ns);
  return 0;
}

std::string real(const char* path) { return state().backing + path; }

int result(int rc) { return rc == -1 ? -errno : rc; }

// The operations, named as the members of struct fuse_operations that they fill.
namespace op {

bool listedNow(const std::string& dir) {
  std::lock_guard lock(state().listedMu);
  auto it = state().listed.find(dir);
  return it != state().listed.end() && it->second > 0;
}

int getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (int r = remote()) return r;
  if (const std::string& sfx = state().staleSuffix; !sfx.empty() && fi == nullptr) {
    const std::string_view p(path);
    const std::size_t slash = p.rfind('/');
    if (p.ends_with(sfx) && !listedNow(std::string(p.substr(0, slash == 0 ? 1 : slash)))) return -ESTALE;
  }
  int r = fi != nullptr ? result(::fstat(static_cast<int>(fi->fh), st)) : result(::lstat(real(path).c_str(), st));
  // The root keeps its number (the kernel knows it as node 1 anyway).
  if (r == 0 && state().renumber && std::string_view(path) != "/")
    st->st_ino += (state().renumbered.fetch_add(1, std::memory_order_relaxed) + 1) << 40;
  return r;
}

int readlink(const char* path, char* buf, size_t size) {
  if (int r = local()) return r;
  ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n == -1) return -errno;
  buf[n] = '\0';
  return 0;
}

int opendir(const char* path, struct fuse_file_info* fi) {
  if (int r = remote()) return r;
  DIR* d = ::opendir(real(path).c_str());
  if (d == nullptr) return -errno;
  fi->fh = reinterpret_cast<uint64_t>(d);
  std::lock_guard lock(state().listedMu);
  ++state().listed[path];
  return 0;
}

int readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
            enum fuse_readdir_flags) {
  if (int r = remote()) return r;
  const bool listTypes = state().listTypes;
  DIR* d = reinterpret_cast<DIR*>(fi->fh);
  if (offset != ::telldir(d)) ::seekdir(d, offset);
  while (struct dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = listTypes ? static_cast<mode_t>(DTTOIF(e->d_type)) : 0;
    if (fill(buf, e->d_name, &st, ::telldir(d), static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int releasedir(const char* path, struct fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  if (path != nullptr) {
    std::lock_guard lock(state().listedMu);
    --state().listed[path];
  }
  return 0;
}

int mknod(const char* path, mode_t mode, dev_t rdev) {
  if (int r = local()) return r;
  if (S_ISFIFO(mode)) return result(::mkfifo(real(path).c_str(), mode));
  return result(::mknod(real(path).c_str(), mode, rdev));
}

int mkdir(const char* path, mode_t mode) {
  if (int r = local()) return r;
  return result(::mkdir(real(path).c_str(), mode));
}

int unlink(const char* path) {
  if (int r = local()) return r;
  return result(::unlink(real(path).c_str()));
}

int rmdir(const char* path) {
  if (int r = local()) return r;
  return result(::rmdir(real(path).c_str()));
}

int symlink(const char* target, const char* path) {
  if (int r = local()) return r;
  return result(::symlink(target, real(path).c_str()));
}

int rename(const char* from, const char* to, unsigned int flags) {
  if (int r = local()) return r;
  return result(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int link(const char* from, const char* to) {
  if (int r = local()) return r;
  return result(::link(real(from).c_str(), real(to).c_str()));
}

int chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::chmod(real(path).c_str(), mode));
}

int chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
  return result(::lchown(real(path).c_str(), uid, gid));
}

int truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  return result(::truncate(real(path).c_str(), size));
}

int utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (int r = local()) return r;
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), tv));
  return result(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (int r = remote()) return r;
  int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd == -1) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int open(const char* path, struct fuse_file_info* fi) {
  if (int r = remote()) return r;
  int fd = ::open(real(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd == -1) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  return result(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, offset)));
}

int write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  return result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, offset)));
}

int statfs(const char* path, struct statvfs* st) {
  if (int r = remote()) return r;
  return result(::statvfs(real(path).c_str(), st));
}

int release(const char*, struct fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fsync(const char*, int datasync, struct fuse_file_info* fi) {
  if (int r = local()) return r;
  int fd = static_cast<int>(fi->fh);
  return result(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

void* init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Every lookup and attribute read reaches us, as on a network filesystem without leases:
  // latency and stalls then apply to each operation the caller makes.
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // A caller that gives up is told to us with a signal of our choice (SIGUSR1 is taken).
  cfg->intr = 1;
  cfg->intr_signal = interruptSignal();
  // What init returns becomes the private data of every later operation: the state again.
  return ::fuse_get_context()->private_data;
}

}  // namespace op

struct fuse_operations operations() {
  struct fuse_operations ops {};
  ops.getattr = op::getattr;
  ops.readlink = op::readlink;
  ops.mknod = op::mknod;
  ops.mkdir = op::mkdir;
  ops.unlink = op::unlink;
  ops.rmdir = op::rmdir;
  ops.symlink = op::symlink;
  ops.rename = op::rename;
  ops.link = op::link;
  ops.chmod = op::chmod;
  ops.chown = op::chown;
  ops.truncate = op::truncate;
  ops.open = op::open;
  ops.read = op::read;
  ops.write = op::write;
  ops.statfs = op::statfs;
  ops.release = op::release;
  ops.fsync = op::fsync;
  ops.opendir = op::opendir;
  ops.readdir = op::readdir;
  ops.releasedir = op::releasedir;
  ops.init = op::init;
  ops.utimens = op::utimens;
  ops.create = op::create;
  return ops;
}

void onInterrupt(int) {}

int usage() {
  std::fputs(
      "usage: slowfs [--latency DURATION] [--subtype NAME] [--fsname NAME] [--no-types] [--renumber] [--stale-unlisted SUFFIX] BACKING MOUNTPOINT\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  std::string subtype = "slowfs";
  std::string fsname = "slowfs";
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--latency" || a == "--subtype" || a == "--fsname" || a == "--stale-unlisted") && i + 1 < argc) {
      std::string_view v = argv[++i];
      if (a == "--latency") {
        auto latency = crate_warden::text::parseDuration(v);
        if (!latency || latency->count() < 0) {
          if (!latency) std::fprintf(stderr, "slowfs: %s\n", latency.error().text().c_str());
          return usage();
        }
        state.latency = *latency;
      }
      if (a == "--subtype") subtype = v;
      if (a == "--fsname") fsname = v;
      if (a == "--stale-unlisted") state.staleSuffix = v;
    } else if (a == "--no-types") {
      state.listTypes = false;
    } else if (a == "--renumber") {
      state.renumber = true;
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
  state.backing = backing;
  std::free(backing);
  if (state.backing == "/") state.backing.clear();

  const Switchboard switchboard(state);
  // The interrupt signal only has to cut our sleeps short.
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  ::sigaction(interruptSignal(), &sa, nullptr);

  const struct fuse_operations ops = operations();
  std::string opts = "fsname=" + fsname + ",subtype=" + subtype + ",allow_other,default_permissions";
  std::vector<char*> fargv{argv[0], const_cast<char*>("-o"), opts.data(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fargv.size()) - 1, fargv.data());
  struct fuse* fs = ::fuse_new(&args, &ops, sizeof ops, &state);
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
