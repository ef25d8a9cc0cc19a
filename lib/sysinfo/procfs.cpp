// SPDX-License-Identifier: MIT
#include "lib/sysinfo/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "lib/sysinfo/unique_fd.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::sysinfo {
namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The line of text that starts with key, without the key; npos-like empty optional when none.
std::optional<std::string_view> lineValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with(key)) return line.substr(key.size());
    pos = end + 1;
  }
  return std::nullopt;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

template <class T>
std::optional<T> leadingNumber(std::string_view s) {
  s = trimLeft(s);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// The record getdents64 fills; glibc declares no such type.
struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The file's text from its start until its end, or until done(text so far) says it has enough.
template <typename Done>
Result<std::string> readUntil(const std::string& path, Done done) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (done(std::string_view(out))) break;
  }
  return out;
}

// The text of a small /proc file, taken with one read: the kernel hands such a file out whole,
// and the pool's watcher asks for two of them per thread every few milliseconds.
std::optional<std::string> readOnce(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool isProcessGone(const Error& e) { return e.errnum() == ENOENT || e.errnum() == ESRCH; }

Result<uid_t> parseStatusUid(std::string_view status) {
  auto line = lineValue(status, "Uid:");
  if (!line) return fail("no Uid line in status");
  auto uid = leadingNumber<uint32_t>(*line);
  if (!uid) return fail("invalid Uid line in status");
  return static_cast<uid_t>(*uid);
}

Result<int64_t> parseStatBtime(std::string_view stat) {
  auto line = lineValue(stat, "btime ");
  if (!line) return fail("no btime line in stat");
  auto v = leadingNumber<int64_t>(*line);
  if (!v) return fail("invalid btime line in stat");
  return *v;
}

Result<int64_t> parseUptimeSeconds(std::string_view uptime) {
  auto v = leadingNumber<int64_t>(uptime);
  if (!v) return fail("invalid uptime text");
  return *v;
}

bool looksLikeContainer(std::string_view initEnviron, std::string_view cgroup) {
  // The environment is NUL-separated; a plain search is enough for these two entries.
  for (std::string_view e : {"container=lxc", "container=docker"}) {
    size_t at = initEnviron.find(e);
    if (at != std::string_view::npos && (at == 0 || initEnviron[at - 1] == '\0')) return true;
  }
  return cgroup.find("docker") != std::string_view::npos || cgroup.find("lxc") != std::string_view::npos;
}

Result<std::string> readTextFile(const std::string& path) {
  return readUntil(path, [](std::string_view) { return false; });
}

std::string ProcFs::pidPath(int32_t pid, std::string_view name) const {
  return fmt::format("{}/{}/{}", root_, pid, name);
}

Result<std::vector<Process>> ProcFs::processes() const {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(root_.c_str()));
  if (!dir) return fail(sysError("open", root_, errno));
  std::vector<Process> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail(sysError("readdirent", root_, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (!isDigits(name)) continue;
    auto pid = leadingNumber<int32_t>(name);
    if (pid) out.push_back(Process{*pid});
  }
  std::ranges::sort(out, {}, &Process::Pid);
  return out;
}

Result<uid_t> ProcFs::realUid(int32_t pid) const {
  // The Uid line is near the top of the status file: stop reading once it is complete.
  auto text = readUntil(pidPath(pid, "status"), [](std::string_view t) {
    size_t at = t.find("\nUid:");
    return at != std::string_view::npos && t.find('\n', at + 1) != std::string_view::npos;
  });
  if (!text) return fail(text.error());
  return parseStatusUid(*text);
}

Result<std::vector<OpenFile>> ProcFs::openFiles(int32_t pid) const {
  // getdents64 on the descriptor itself: a process's list costs open, getdents64 until empty,
  // one readlinkat per entry and close, without the stat and flag calls of a directory stream.
  const std::string dirPath = pidPath(pid, "fd");
  UniqueFd dfd(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return fail(sysError("open", dirPath, errno));

  std::vector<OpenFile> out;
  alignas(8) char buf[16384];
  char target[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dfd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("readdirent", dirPath, errno));
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* e = reinterpret_cast<struct linux_dirent64*>(buf + off);
      off += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      uint64_t num = 0;
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), num);
      if (ec != std::errc() || p != name.data() + name.size() || !isDigits(name))
        return fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", name), EINVAL);
      ssize_t len = ::readlinkat(dfd.get(), e->d_name, target, sizeof target);
      if (len < 0) continue;  // closed meanwhile, or not readable: left out
      out.push_back(OpenFile{std::string(target, static_cast<size_t>(len)), num});
    }
  }
  return out;
}

// ---- this process and the kernel's settings ----------------------------------------------

std::optional<char> parseTaskState(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 1] != ' ')
    return std::nullopt;
  return stat[close + 2];
}

std::optional<long> parseTaskSyscall(std::string_view syscall) {
  if (syscall.empty() || syscall[0] < '0' || syscall[0] > '9') return std::nullopt;
  return leadingNumber<long>(syscall);
}

std::optional<char> threadState(pid_t tid) {
  auto text = readOnce(fmt::format("/proc/self/task/{}/stat", tid));
  return text ? parseTaskState(*text) : std::nullopt;
}

std::optional<long> threadSyscall(pid_t tid) {
  auto text = readOnce(fmt::format("/proc/self/task/{}/syscall", tid));
  return text ? parseTaskSyscall(*text) : std::nullopt;
}

std::optional<mode_t> parseStatusUmask(std::string_view status) {
  auto line = lineValue(status, "Umask:");
  if (!line) return std::nullopt;
  const std::string_view digits = trimLeft(*line);
  unsigned mask = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, 8);
  if (ec != std::errc() || p == digits.data()) return std::nullopt;
  return static_cast<mode_t>(mask & 0777);
}

mode_t fileCreationMask() {
  if (auto status = readTextFile("/proc/self/status")) {
    if (auto mask = parseStatusUmask(*status)) return *mask;
  }
  // Kernels before 4.7 do not report it.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

bool parseProtectedHardlinks(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !space(text[end])) ++end;
  return text.substr(0, end) == "1";
}

bool protectedHardlinks(const std::string& path) {
  auto text = readTextFile(path);
  return text && parseProtectedHardlinks(*text);
}

namespace {

// The entries of a /proc directory, without "." and "..".
Result<int64_t> countEntries(const char* path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path));
  if (!dir) return fail(sysError("open", path, errno));
  int64_t n = 0;
  while (const struct dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] != '.') ++n;
  }
  return n;
}

}  // namespace

Result<int64_t> openDescriptorCount() {
  auto n = countEntries("/proc/self/fd");
  if (!n) return n;
  return *n - 1;  // not the one that lists them
}

Result<int64_t> threadCount() { return countEntries("/proc/self/task"); }

std::string descriptorPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

}  // namespace crate_warden::sysinfo
