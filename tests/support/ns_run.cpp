// SPDX-License-Identifier: MIT
#include "tests/support/ns_run.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/child_io.hpp"
#include "tests/support/temp_dir.hpp"

#if defined(__SANITIZE_THREAD__)
// Children forked here start threads (a worker pool) after the test process has started its
// own; ThreadSanitizer would stop such a child unless told to go on.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace crate_warden::test {

namespace {

// What the child reports over its record pipe.
enum class Kind : uint8_t { kFailure = 1, kSetup = 2, kDone = 3 };

struct RecordHeader {
  Kind kind;
  uint32_t line;
  uint32_t fileLen;
  uint32_t msgLen;
};

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void writeRecord(int fd, Kind kind, std::string_view file, int line, std::string_view msg) {
  RecordHeader h{kind, static_cast<uint32_t>(line), static_cast<uint32_t>(file.size()),
                 static_cast<uint32_t>(msg.size())};
  std::string buf(reinterpret_cast<const char*>(&h), sizeof h);
  buf.append(file);
  buf.append(msg);
  writeAll(fd, buf.data(), buf.size());
}

struct Record {
  Kind kind;
  std::string file;
  int line;
  std::string msg;
};

std::vector<Record> parseRecords(std::string_view data) {
  std::vector<Record> out;
  while (data.size() >= sizeof(RecordHeader)) {
    RecordHeader h;
    std::memcpy(&h, data.data(), sizeof h);
    data.remove_prefix(sizeof h);
    if (data.size() < size_t{h.fileLen} + h.msgLen) break;
    out.push_back({h.kind, std::string(data.substr(0, h.fileLen)), static_cast<int>(h.line),
                   std::string(data.substr(h.fileLen, h.msgLen))});
    data.remove_prefix(size_t{h.fileLen} + h.msgLen);
  }
  return out;
}

// Sends each failure recorded in the child to the parent as it happens, so that failures
// before an exit or crash are not lost. Installed as the forking thread's reporter it also
// replaces any interceptor (EXPECT_NONFATAL_FAILURE) that was active at the fork; as a
// listener it catches failures on the child's other threads.
class FailureForwarder : public ::testing::ScopedFakeTestPartResultReporter {
 public:
  explicit FailureForwarder(int fd)
      : ScopedFakeTestPartResultReporter(INTERCEPT_ONLY_CURRENT_THREAD, &ignored_), fd_(fd) {}
  void ReportTestPartResult(const ::testing::TestPartResult& r) override { forward(fd_, r); }
  static void forward(int fd, const ::testing::TestPartResult& r) {
    if (r.failed())
      writeRecord(fd, Kind::kFailure, r.file_name() ? r.file_name() : "", r.line_number(), r.message());
  }

 private:
  ::testing::TestPartResultArray ignored_;
  int fd_;
};

class FailureListener : public ::testing::EmptyTestEventListener {
 public:
  explicit FailureListener(int fd) : fd_(fd) {}
  void OnTestPartResult(const ::testing::TestPartResult& r) override { FailureForwarder::forward(fd_, r); }

 private:
  int fd_;
};

std::string errnoText(std::string_view what, std::string_view path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

std::string mkdirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return errnoText("mkdir", prefix);
  }
  return "";
}

std::string bindMount(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return errnoText("bind mount " + source + " on", target);
  return "";
}

std::string dropDacCapabilities() {
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // Dropped from the bounding set too, so that an exec'd program does not regain them.
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
      return errnoText("prctl PR_CAPBSET_DROP", std::to_string(cap));
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return errnoText("capget", "");
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    uint32_t bit = ~(1u << (cap % 32));
    data[cap / 32].effective &= bit;
    data[cap / 32].permitted &= bit;
    data[cap / 32].inheritable &= bit;
  }
  if (::syscall(SYS_capset, &header, data) != 0) return errnoText("capset", "");
  return "";
}

// A bind mount needs an object of the source's kind at the target. Made in the child, after the
// tmpfs mounts, so that targets inside them exist there only.
std::string makeTarget(const BindMount& b) {
  struct stat st;
  if (::lstat(b.target.c_str(), &st) == 0) return "";
  bool dir = ::stat(b.source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (dir ? ::mkdir(b.target.c_str(), 0755) == 0 : ::mknod(b.target.c_str(), S_IFREG | 0644, 0) == 0)
    return "";
  return errnoText("create bind target", b.target);
}

struct Prepared {
  std::string passwd, group, shadow, nsswitch;  // fixture file paths, "" when not replaced
};

// Mounts and directories in the child's own mount namespace. Returns "" or what failed.
std::string setUpMounts(const NsOptions& o, const Prepared& p) {
  if (::unshare(CLONE_NEWNS) != 0) return errnoText("unshare", "CLONE_NEWNS");
  // Private, so nothing mounted here shows up outside (and nothing from outside in here).
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errnoText("make private", "/");
  for (const auto& t : o.tmpfs) {
    std::string data = "size=" + t.size + ",mode=0755";
    if (::mount(t.source.c_str(), t.target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0)
      return errnoText("mount tmpfs on", t.target);
  }
  for (const auto& d : o.makeDirs) {
    if (auto e = mkdirs(d); !e.empty()) return e;
  }
  for (auto [fixture, target] :
       {std::pair{&p.passwd, "/etc/passwd"}, std::pair{&p.group, "/etc/group"},
        std::pair{&p.shadow, "/etc/shadow"}, std::pair{&p.nsswitch, "/etc/nsswitch.conf"}}) {
    if (fixture->empty()) continue;
    if (auto e = bindMount(*fixture, target); !e.empty()) return e;
  }
  for (const auto& b : o.binds) {
    if (auto e = makeTarget(b); !e.empty()) return e;
    if (auto e = bindMount(b.source, b.target); !e.empty()) return e;
  }
  return "";
}

// Waits for the PID namespace's init and ends the same way it did.
[[noreturn]] void becomeReaperOf(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
    ::_exit(128 + WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

[[noreturn]] void runChild(const NsOptions& o, const Prepared& p, const detail::ExecPlan* plan,
                           const std::function<void()>& fn, int recordFd) {
  auto setupFailed = [&](const std::string& what) {
    writeRecord(recordFd, Kind::kSetup, "", 0, what);
    ::_exit(125);
  };
  if (o.mountNs) {
    if (auto e = setUpMounts(o, p); !e.empty()) setupFailed(e);
  }
  if (o.newPid) {
    if (::unshare(CLONE_NEWPID) != 0) setupFailed(errnoText("unshare", "CLONE_NEWPID"));
    pid_t init = ::fork();
    if (init < 0) setupFailed(errnoText("fork", "PID namespace"));
    if (init > 0) becomeReaperOf(init);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      setupFailed(errnoText("mount proc on", "/proc"));
  }
  if (o.dropDacCaps) {
    if (auto e = dropDacCapabilities(); !e.empty()) setupFailed(e);
  }
  if (plan != nullptr) {
    int e = plan->tryExec();
    errno = e;
    setupFailed(errnoText("exec", o.exec[0]));
  }
  if (!o.run.cwd.empty() && ::chdir(o.run.cwd.c_str()) != 0) setupFailed(errnoText("chdir", o.run.cwd));

  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  // The parent prints the failures; the child's own printer would only repeat them.
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new FailureListener(recordFd));
  FailureForwarder forwarder(recordFd);
  try {
    fn();
  } catch (const std::exception& e) {
    writeRecord(recordFd, Kind::kFailure, "", 0, fmt::format("uncaught exception: {}", e.what()));
  } catch (...) {
    writeRecord(recordFd, Kind::kFailure, "", 0, "uncaught exception of unknown type");
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  writeRecord(recordFd, Kind::kDone, "", 0, "");
  ::_exit(0);
}

}  // namespace

// The host's nsswitch.conf with the account databases read from files only: modules such as
// nss-systemd add accounts (root, nobody) that a fixture means to leave out.
std::string filesOnlyNsswitch() {
  std::string out;
  std::string host;
  if (::access("/etc/nsswitch.conf", R_OK) == 0) host = readFile("/etc/nsswitch.conf");
  size_t pos = 0;
  while (pos < host.size()) {
    size_t end = host.find('\n', pos);
    if (end == std::string::npos) end = host.size();
    std::string_view line(host.data() + pos, end - pos);
    bool account = false;
    for (std::string_view db : {"passwd:", "group:", "shadow:", "gshadow:"})
      account = account || line.starts_with(db);
    if (!account) {
      out.append(line);
      out.push_back('\n');
    }
    pos = end + 1;
  }
  return out + "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n";
}

RunResult runInNamespace(const NsOptions& o, const std::function<void()>& fn) {
  // Fixture files and missing bind targets are made here, in the test's namespace, so the
  // child only mounts.
  std::unique_ptr<TempDir> fixtures;
  Prepared p;
  for (auto [text, path, name] :
       {std::tuple{&o.passwd, &p.passwd, "passwd"}, std::tuple{&o.group, &p.group, "group"},
        std::tuple{&o.shadow, &p.shadow, "shadow"}}) {
    if (!text->has_value()) continue;
    if (!fixtures) fixtures = std::make_unique<TempDir>("cw_ns");
    *path = *fixtures / name;
    writeFile(*path, **text, name == std::string_view("shadow") ? 0640 : 0644);
  }
  if (fixtures) {
    p.nsswitch = *fixtures / "nsswitch.conf";
    writeFile(p.nsswitch, filesOnlyNsswitch());
  }
  // Targets the child creates outside its tmpfs mounts appear here too; they go afterwards.
  std::vector<std::string> missingTargets;
  for (const auto& b : o.binds) {
    struct stat st;
    if (::lstat(b.target.c_str(), &st) != 0) missingTargets.push_back(b.target);
  }
  std::unique_ptr<detail::ExecPlan> plan;
  if (!o.exec.empty()) plan = std::make_unique<detail::ExecPlan>(o.exec, o.run);

  auto out = detail::makePipe();
  auto err = detail::makePipe();
  auto records = detail::makePipe();
  std::fflush(nullptr);  // nothing buffered in the parent may be written twice
  pid_t pid = ::fork();
  if (pid < 0) {
    RunResult r;
    r.startError = std::string("fork: ") + std::strerror(errno);
    ADD_FAILURE() << r.startError;
    return r;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int recordFd = records.write.get();
    detail::redirectChildIo(out.write.get(), err.write.get());
    runChild(o, p, plan.get(), fn, recordFd);
  }
  ::setpgid(pid, pid);
  out.write.reset();
  err.write.reset();
  records.write.reset();
  std::string recordData;
  RunResult r = detail::collectChild(pid, std::move(out.read), std::move(err.read), std::move(records.read),
                                     &recordData, o.run.timeout);
  for (auto it = missingTargets.rbegin(); it != missingTargets.rend(); ++it) removeTree(*it);

  bool done = false;
  for (const auto& rec : parseRecords(recordData)) {
    switch (rec.kind) {
      case Kind::kFailure:
        if (rec.file.empty()) {
          ADD_FAILURE() << "in the namespaced child: " << rec.msg;
        } else {
          ADD_FAILURE_AT(rec.file.c_str(), rec.line) << "in the namespaced child: " << rec.msg;
        }
        break;
      case Kind::kSetup:
        r.startError = rec.msg;
        ADD_FAILURE() << "namespaced child could not be set up: " << rec.msg;
        break;
      case Kind::kDone:
        done = true;
        break;
    }
  }
  if (plan == nullptr && r.startError.empty()) {
    if (r.timedOut) {
      ADD_FAILURE() << "the namespaced child timed out\n" << describe(r);
    } else if (!done && !o.allowExit) {
      ADD_FAILURE() << "the namespaced child ended inside the test function\n" << describe(r);
    }
  }
  return r;
}

NsOptions oneAccountNs(const std::string& logDir, const std::string& home) {
  NsOptions ns;
  ns.passwd = "root:x:0:0:root:/root:/bin/sh\ncust_sqlbackup:x:4000:4000::/home/cust_sqlbackup:/bin/sh\n";
  ns.group = "root:x:0:\ncust:x:4000:\n";
  ns.shadow = "root:*:19000:0:99999:7:::\ncust_sqlbackup:*:19000:0:99999:7:::\n";
  ns.binds.push_back({logDir, "/var/log"});
  ns.run.env = {"HOME=" + home, "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return ns;
}

RunResult runBinaryInNamespace(NsOptions options, const std::vector<std::string>& args) {
  options.exec = {crateWardenBinary()};
  options.exec.insert(options.exec.end(), args.begin(), args.end());
  return runInNamespace(options);
}

RunResult runWithoutDacCaps(const std::function<void()>& fn) {
  NsOptions o;
  o.mountNs = false;
  o.dropDacCaps = true;
  return runInNamespace(o, fn);
}

}  // namespace crate_warden::test
