// SPDX-License-Identifier: MIT
#include "lib/logging/file_logger.hpp"
#include "lib/logging/status_line.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include "lib/logging/one_line.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::logging {
namespace {

// Line writes ignore failures: a log line that cannot be written must not stop the run.
void writeLine(int fd, std::string_view line) {
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

std::string normalizePrefix(std::string_view prefix) {
  if (prefix.empty()) return {};
  auto end = prefix.find_last_not_of(' ');
  // A prefix of blanks alone has no last non-blank character, so it is cut to nothing and ends up
  // as one blank. Leading blanks stay: "  a b  " becomes "  a b ".
  std::string out(end == std::string_view::npos ? std::string_view() : prefix.substr(0, end + 1));
  out += ' ';
  return out;
}

Result<void> LineDestination::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> g(mu_);
  // mu_ is taken before the prefix's own lock, here and in buildLineLogger. Holding it over both
  // steps keeps the stored prefix and the one in line_ equal.
  storePrefix(normalizePrefix(prefix));
  if (line_) line_->SetPrefix(storedPrefix());
  return {};
}

void LineDestination::buildLineLogger(LineLogger::Sink sink) {
  std::lock_guard<std::mutex> g(mu_);
  storePrefix(normalizePrefix(storedPrefix()));
  line_ = std::make_shared<LineLogger>(std::move(sink), storedPrefix(), flags_);
}

Result<void> LineDestination::logText(Level level, std::string_view text, const std::source_location& where) {
  std::shared_ptr<LineLogger> line;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The copy keeps this line logger alive if Setup replaces line_ while the line is being
    // written without the lock.
    line = line_;
  }
  if (!line) return {};
  // One message, one line: control characters in the text (a customer's file name) are
  // escaped, and the line ends with our own line feed.
  line->Output(fmt::format("[{}] {}\n", levelWord(level), oneLine(text)), where);
  return {};
}

Result<void> StdLogger::Setup() {
  std::vector<int> fds;
  if (EnableStdOut) fds.push_back(stdoutFd_);
  if (EnableStdErr || !EnableStdOut) fds.push_back(stderrFd_);
  buildLineLogger([fds](std::string_view line) {
    beforeStandardWrite();
    for (int fd : fds) writeLine(fd, line);
  });
  return {};
}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileLogger::Setup() {
  int fd = ::open(Path.c_str(), appendFlags, logPerm);
  // A failed open returns before the old handle is touched, so an earlier Setup stays in force.
  if (fd < 0) return fail(sysError("open", Path, errno));
  {
    std::lock_guard<std::mutex> g(fdMu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    setUp_ = true;
  }
  buildLineLogger([this](std::string_view line) {
    std::lock_guard<std::mutex> g(fdMu_);
    if (fd_ >= 0) writeLine(fd_, line);
  });
  return {};
}

Result<void> FileLogger::Shutdown() {
  std::lock_guard<std::mutex> g(fdMu_);
  // setUp_ stays true after closing, which separates a repeated Shutdown (no error) from one
  // without a successful Setup.
  if (!setUp_) return fail(Error("invalid argument", EINVAL));
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close fails: the descriptor must not be closed twice, or written to once its
  // number may belong to another file.
  fd_ = -1;
  if (rc != 0) return fail(sysError("close", Path, errno));
  return {};
}

}  // namespace crate_warden::logging
