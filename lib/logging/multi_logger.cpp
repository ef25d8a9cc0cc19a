// SPDX-License-Identifier: MIT
#include "lib/logging/multi_logger.hpp"

#include <array>
#include <cerrno>
#include <thread>

#include <fmt/core.h>
#include <sys/random.h>

#include "lib/multierr/multierr.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::logging {

// Keeps a map of named destinations and turns one logging call into the same call on all of them,
// merging their failures into one result. AddDefaultLogger fills the map; each forwarding method
// then hands fanOut an operation name and a lambda to run per destination. DoDebug and SetPrefix
// store the new value before forwarding it, so a destination added later starts with the current
// settings.
MultiLogger::MultiLogger(bool enableDebug, std::string prefix, LoggerEnvironment env)
    : EnableDebug(enableDebug), Prefix(std::move(prefix)), env_(std::move(env)) {}

Result<std::string> newUUID() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // resumes at got until all 16 are filled.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("getrandom", "", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // Only the high bits are overwritten, the rest stays random: 0xab in byte 6 becomes 0x4b, and
  // 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

Result<void> MultiLogger::AddDefaultLogger(std::string id, int lineFlags, std::vector<std::string> logPaths) {
  if (id.empty()) {
    auto uuid = newUUID();
    if (!uuid) return fail(uuid.error());
    id = *uuid;
  }
  // Checked before GetLogger runs, so a taken id creates no destination.
  if (Loggers.contains(id)) return fail(ErrExistingLogger);
  auto chosen = GetLogger(EnableDebug, Prefix, lineFlags, std::move(logPaths), env_);
  if (!chosen) return fail(chosen.error());
  Loggers.emplace(std::move(id), std::move(chosen->logger));
  return {};
}

template <typename F>
Result<void> MultiLogger::fanOut(std::string_view op, const F& call) {
  if (Loggers.empty()) return {};
  multierr::MultiError errs;
  // Runs on several threads at once and reports into the shared errs. The heading and the error
  // are two separate AddError calls, so entries of another destination can land between them.
  auto runOne = [&](const std::string& id, Logger& dest) {
    auto r = call(dest);
    if (r) return;
    errs.AddError(Error(fmt::format("error on {} for logger {}; follows (may be out of order):", op, id)));
    errs.AddError(r.error());
  };
  // The calling thread serves the first destination; only further ones need threads of their
  // own, so the usual single destination costs no thread at all.
  {
    // The jthreads join when this block ends. That must happen before errs is read below, and
    // before the references they hold to runOne and call go out of scope.
    std::vector<std::jthread> others;
    auto it = Loggers.begin();
    for (auto next = std::next(it); next != Loggers.end(); ++next) {
      // next is captured by value because the loop advances it while the thread may not have
      // started yet.
      others.emplace_back([&, next] { runOne(next->first, *next->second); });
    }
    runOne(it->first, *it->second);
  }
  if (!errs.IsEmpty()) return fail(errs.toError());
  return {};
}

Result<void> MultiLogger::DoDebug(bool on) {
  EnableDebug = on;
  return fanOut("DoDebug", [on](Logger& d) { return d.DoDebug(on); });
}

Result<void> MultiLogger::SetPrefix(std::string prefix) {
  Prefix = prefix;
  return fanOut("SetPrefix", [&prefix](Logger& d) { return d.SetPrefix(prefix); });
}

Result<void> MultiLogger::Setup() {
  return fanOut("Setup", [](Logger& d) { return d.Setup(); });
}

Result<void> MultiLogger::Shutdown() {
  return fanOut("Shutdown", [](Logger& d) { return d.Shutdown(); });
}

Result<void> MultiLogger::logText(Level level, std::string_view text, const std::source_location& where) {
  return fanOut(operationName(level),
                [&](Logger& d) { return d.logLiteral(level, text, where); });
}

// Asks the destinations one after another and stops at the first that agrees; with none registered
// the answer is false.
bool MultiLogger::wants(Level level) const {
  for (const auto& [id, dest] : Loggers) {
    if (dest->wants(level)) return true;
  }
  return false;
}

}  // namespace crate_warden::logging
