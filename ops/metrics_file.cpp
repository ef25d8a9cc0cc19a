// SPDX-License-Identifier: MIT
#include "ops/metrics_file.hpp"

#include <charconv>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/path_helpers/path_helpers.hpp"
#include "lib/safefs/admin_path.hpp"
#include "lib/sysinfo/unique_fd.hpp"
#include "lib/text/prometheus.hpp"
#include "lib/text/text.hpp"
#include "ops/report_file.hpp"

namespace crate_warden::ops {
namespace {

constexpr std::string_view kPrefix = "crate_warden_";
constexpr std::string_view kLastSuccess = "crate_warden_last_success_timestamp_seconds";
// An earlier file larger than this is not ours; its last success is not looked for.
constexpr std::size_t kPreviousMax = 1 << 20;

void gauge(std::string& out, std::string_view name, std::string_view help, std::string_view label,
           std::string_view value) {
  out += fmt::format("# HELP {}{} {}\n# TYPE {}{} gauge\n{}{}{{command=\"{}\"}} {}\n", kPrefix, name,
                     text::prometheusEscape(help, text::PromText::Help), kPrefix, name, kPrefix, name, label,
                     value);
}

// The file this run replaces, read through its directory resolved as the writer resolves it;
// absent when there is none, or when it is anything but a regular file that may be read there.
std::optional<std::string> readPrevious(std::string path) {
  if (!path.starts_with('/') && !path_helpers::RealPath(path)) return std::nullopt;
  auto dir = safefs::openAdminDir(path_helpers::dirName(path));
  if (!dir) return std::nullopt;
  const std::string name(path_helpers::baseName(path));
  sysinfo::UniqueFd fd(
      ::openat(dir->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct ::stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !safefs::checkTransition(dir->st, st, path))
    return std::nullopt;
  std::string text(kPreviousMax, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

std::string renderMetrics(const RunRecord& run) {
  const std::string label = text::prometheusEscape(run.command, text::PromText::LabelValue);
  std::string out;
  gauge(out, "last_run_timestamp_seconds", "When the last run started, in seconds since the epoch.", label,
        text::formatFloat(run.startSeconds));
  gauge(out, "last_run_duration_seconds", "How long the last run took.", label,
        text::formatFloat(run.durationSeconds));
  gauge(out, "last_run_status", "The exit status of the last run: 0 OK, 1 WARN, 2 CRIT, 3 UNKNOWN.", label,
        fmt::format("{}", run.status));
  if (run.lastSuccess)
    gauge(out, "last_success_timestamp_seconds",
          "When the last run that did not end UNKNOWN ended, in seconds since the epoch.", label,
          *run.lastSuccess);
  for (const auto& f : run.figures) gauge(out, f.name, f.help, label, run::metricNumberText(f.value));
  for (const auto& f : run.accountFigures) {
    if (f.samples.empty()) continue;  // a metric without samples is not written at all
    out += fmt::format("# HELP {}{} {}\n# TYPE {}{} gauge\n", kPrefix, f.name,
                       text::prometheusEscape(f.help, text::PromText::Help), kPrefix, f.name);
    for (const auto& [account, value] : f.samples) {
      out += fmt::format("{}{}{{command=\"{}\",account=\"{}\"}} {}\n", kPrefix, f.name, label,
                         text::prometheusEscape(account, text::PromText::LabelValue), run::metricNumberText(value));
    }
  }
  return out;
}

std::optional<std::string> lastSuccessIn(std::string_view text, std::string_view command, double nowSeconds) {
  const std::string key = fmt::format("{}{{command=\"{}\"}} ", kLastSuccess,
                                      text::prometheusEscape(command, text::PromText::LabelValue));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    // Whoever can write the directory can write the file: only a finite number that is not
    // after now is taken, and written in our own form.
    const std::string_view value = line.substr(key.size());
    double seconds = 0;
    const auto [stop, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || stop != value.data() + value.size() || !std::isfinite(seconds) ||
        seconds > nowSeconds)
      return std::nullopt;
    return text::formatFloat(seconds);
  }
  return std::nullopt;
}

Result<void> writeMetricsFile(const std::string& path, RunRecord run, double nowSeconds) {
  if (run.status == 3) {
    if (auto previous = readPrevious(path))
      run.lastSuccess = lastSuccessIn(*previous, run.command, nowSeconds);
  } else {
    run.lastSuccess = text::formatFloat(nowSeconds);
  }
  ReportWriteOptions opt;
  opt.dirCreateMode = 0755;
  opt.createMode = 0644;
  opt.mode = 0644;
  opt.regularOnly = true;
  opt.atEnd = true;  // it records a run that its deadline ended, too
  auto written = writeReportFile(path, renderMetrics(run), opt);
  if (!written) return fail(written.error().error);
  return {};
}

}  // namespace crate_warden::ops
