// SPDX-License-Identifier: MIT
#include "lib/logging/diagnostic.hpp"
#include "lib/logging/status_line.hpp"

#include <atomic>
#include <ctime>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <unistd.h>

namespace crate_warden::logging {
namespace {

// Prints time-stamped lines on standard error and ends the process after running registered
// clean-ups. An ArmedCleanup puts its function in the shared registry under an id; the destructor,
// disarm and fatalStop take entries out under the registry's lock, so a function taken by one is
// gone for the others. Functions run after that lock is released. Output has a separate lock, so a
// clean-up may itself print a line.
std::mutex& diagMutex() {
  static std::mutex m;
  return m;
}

struct Registry {
  std::mutex mu;
  unsigned long nextId = 1;
  std::vector<std::pair<unsigned long, std::function<void()>>> armed;
};

Registry& registry() {
  // Never destroyed: a fatal stop from a worker thread may run while main is returning.
  static Registry* r = new Registry;
  return *r;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // write may accept fewer bytes than asked for, so the loop drops what went out and sends the
    // rest: after 10 of 30 bytes, 20 remain.
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace detail {
std::string diagnosticText(const struct tm& t, std::string_view message) {
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, message);
}
}  // namespace detail

void diagnosticLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  struct tm t {};
  ::localtime_r(&now, &t);
  std::string line = detail::diagnosticText(t, message);
  beforeStandardWrite();
  std::lock_guard<std::mutex> g(diagMutex());
  std::fflush(stderr);
  writeAll(STDERR_FILENO, line);
}

[[noreturn]] void fatalStop(std::string_view message) {
  // Printed before the check below, so a stop raised inside a clean-up still reports its message.
  diagnosticLine(message);
  // The first fatal stop runs the clean-ups; a second one from another thread waits for the
  // first to end the process, and one raised inside a clean-up ends it at once.
  static std::mutex stopMu;
  static std::atomic<std::thread::id> stopping{};
  if (stopping.load() == std::this_thread::get_id()) {
    ::_exit(2);
  }
  std::unique_lock<std::mutex> stopLock(stopMu);
  stopping.store(std::this_thread::get_id());
  for (;;) {
    std::function<void()> fn;
    {
      // Take the entry out under the lock but call it after the block: mu is not recursive, and a
      // clean-up may arm or disarm others.
      std::lock_guard<std::mutex> g(registry().mu);
      if (registry().armed.empty()) break;
      fn = std::move(registry().armed.back().second);
      registry().armed.pop_back();
    }
    if (fn) fn();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(2);
}

ArmedCleanup::ArmedCleanup(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(registry().mu);
  id_ = registry().nextId++;
  registry().armed.emplace_back(id_, std::move(fn));
}

ArmedCleanup::~ArmedCleanup() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(registry().mu);
    auto& armed = registry().armed;
    for (auto it = armed.begin(); it != armed.end(); ++it) {
      if (it->first == id_) {
        fn = std::move(it->second);
        armed.erase(it);
        break;
      }
    }
  }
  // Empty when fatalStop or disarm took the entry first, which keeps the clean-up from running
  // twice.
  if (fn) fn();
}

void ArmedCleanup::disarm() {
  std::lock_guard<std::mutex> g(registry().mu);
  auto& armed = registry().armed;
  for (auto it = armed.begin(); it != armed.end(); ++it) {
    if (it->first == id_) {
      armed.erase(it);
      return;
    }
  }
}

}  // namespace crate_warden::logging
