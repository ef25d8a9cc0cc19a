// SPDX-License-Identifier: MIT
#include "lib/logging/status_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "lib/text/utf8.hpp"

namespace crate_warden::logging {
namespace {

constexpr auto kInterval = std::chrono::milliseconds(250);
constexpr std::string_view kErase = "\r\x1b[K";

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool drawing = false;  // a line is showing and may be redrawn
  bool drawn = false;    // something is on the terminal's line now
  std::function<std::string()> render;
  std::thread ticker;
};

State& state() {
  static State* s = new State;  // never destroyed: Return and fatalStop may use it at exit
  return *s;
}

void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Under the state's lock. Only the part that fits one line is drawn, so "\r" always returns to
// its start.
void drawLocked(State& s) {
  const std::string text = s.render();
  writeAll(std::string("\r").append(cutOnCharacter(text, kStatusWidth)).append("\x1b[K"));
  s.drawn = true;
}

// Under the state's lock.
void eraseLocked(State& s) {
  if (s.drawn) writeAll(kErase);
  s.drawn = false;
  s.drawing = false;
  s.cv.notify_all();
}

}  // namespace

StatusLine::StatusLine(std::function<std::string()> render) {
  if (::isatty(STDERR_FILENO) != 1) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.drawing || s.ticker.joinable()) return;
  s.drawing = true;
  s.render = std::move(render);
  shown_ = true;
  // Drawn at once, here, then every interval by the ticker: even a short run shows what it
  // does, however late the ticker gets to run.
  drawLocked(s);
  s.ticker = std::thread([&s] {
    std::unique_lock lk(s.mu);
    while (!s.cv.wait_for(lk, kInterval, [&s] { return !s.drawing; })) drawLocked(s);
  });
}

StatusLine::~StatusLine() {
  if (!shown_) return;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    eraseLocked(s);
  }
  if (s.ticker.joinable()) s.ticker.join();
}

void beforeStandardWrite() {
  State& s = state();
  std::lock_guard lock(s.mu);
  eraseLocked(s);
}

std::string_view cutOnCharacter(std::string_view text, std::size_t max) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t size = text::utf8::decodeRune(text.substr(end)).size;
    if (end + size > max) break;
    end += size;
  }
  return text.substr(0, end);
}

}  // namespace crate_warden::logging
