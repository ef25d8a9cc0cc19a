// SPDX-License-Identifier: MIT
#include "lib/logging/get_logger.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/logging/file_logger.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::logging {
namespace {

// The first log path that passes the probe, canonicalised; none when no path does.
std::optional<std::string> firstUsablePath(std::vector<std::string> logPaths) {
  if (logPaths.empty()) logPaths = kDefaultLogPaths;
  for (auto& path : logPaths) {
    auto exists = path_helpers::RealPathExists(path);
    if (exists && *exists) {
      if (testOpen(path)) return path;
      continue;
    }
    if (path.empty() || !path_helpers::MakeDirIfNotExist(std::string(path_helpers::dirName(path)))) continue;
    if (testOpen(path)) return path;
  }
  return std::nullopt;
}

}  // namespace

Result<void> testOpen(const std::string& path) {
  // The probe uses the same flags and mode as FileLogger::Setup, so it meets the same permission
  // checks. A missing file is created and left behind, empty.
  int fd = ::open(path.c_str(), appendFlags, logPerm);
  if (fd < 0) return fail(sysError("open", path, errno));
  if (::close(fd) != 0) return fail(sysError("close", path, errno));
  return {};
}

Result<ChosenLogger> GetLogger(bool enableDebug, std::string_view prefix, int lineFlags,
                               std::vector<std::string> logPaths, const LoggerEnvironment& env) {
  ChosenLogger chosen;
  if (journalAvailable(env.journalSocket)) {
    chosen = {std::make_unique<SystemDLogger>(enableDebug), LogJournald};
  } else {
    std::string devLog = env.devLog;
    auto st = path_helpers::RealPathExistsStat(devLog);
    if (st.exists && st.error) return fail(*st.error);
    if (st.exists && st.stat && !S_ISREG(st.stat->st_mode)) {
      chosen = {std::make_unique<SyslogLogger>(enableDebug, env.syslog), LogSyslog};
    } else if (auto path = firstUsablePath(std::move(logPaths))) {
      chosen = {std::make_unique<FileLogger>(enableDebug, lineFlags, *path), LogFile};
    } else {
      chosen = {std::make_unique<StdLogger>(enableDebug, lineFlags, false, false), LogStdout};
    }
  }
  Logger& log = *chosen.logger;
  // Before Setup, a line or journal destination only records the prefix; syslog opens its
  // connections with the new tag, and Setup then replaces them.
  (void)log.SetPrefix(std::string(prefix));
  if (auto r = log.Setup(); !r) return fail(r.error());
  if (auto stored = log.GetPrefix()) {
    log.Debug("logger initialized of type {} with prefix {}", log.typeName(), *stored);
  }
  return chosen;
}

}  // namespace crate_warden::logging
