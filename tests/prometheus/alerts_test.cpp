// SPDX-License-Identifier: MIT
// The alerts of dist/prometheus as they fire on a real Prometheus. A fixture starts one
// prometheus-node-exporter per scene (only its textfile collector, reading the scene's own
// temporary directory, on a 127.0.0.1 port of its own) and one Prometheus that scrapes them
// all and evaluates our rules every second (temporary storage, 127.0.0.1), and stops them
// after the test, whatever its outcome; they die with the test process too (PR_SET_PDEATHSIG).
// The configuration lines are the README's (the prometheus.yml snippet and the node exporter's
// arguments, after the markers "<!-- alerts test: ... -->"), with the test's ports and
// directories put in. The built binary runs the jobs of each scene in a private namespace with
// fixture accounts, writing its metrics files into the scene's directory; the test then reads
// /api/v1/alerts until the expected alerts fire (at most 30 s after the runs) and checks that
// exactly those are active, with their labels, and none for the healthy scene.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RunResult;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";
// The node exporter's textfile directory as the README gives it (Debian's default).
constexpr std::string_view kTextfileDir = "/var/lib/prometheus/node-exporter";

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The indented block (four blanks, taken off) after the README line `marker`.
std::vector<std::string> readmeBlock(const std::string& marker) {
  const std::vector<std::string> lines = splitLines(test::readFile(CW_SOURCE_DIR "/README.md"));
  std::vector<std::string> block;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != marker) continue;
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].empty()) ++j;
    for (; j < lines.size() && (lines[j].starts_with("    ") || lines[j].empty()); ++j)
      block.push_back(lines[j].empty() ? "" : lines[j].substr(4));
    while (!block.empty() && block.back().empty()) block.pop_back();
    return block;
  }
  ADD_FAILURE() << "README.md has no line '" << marker << "'";
  return block;
}

void setAge(const std::string& path, time_t seconds) {
  const time_t when = time(nullptr) - seconds;
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A port on 127.0.0.1 that nothing listens on now. Another program may take it before the
// daemon does; the daemon then fails to start and is started again on another port.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The body of a 200 answer to GET path from 127.0.0.1:port; nullopt for anything else.
std::optional<std::string> httpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct timeval tv {2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos || !(answer.starts_with("HTTP/1.0 200") || answer.starts_with("HTTP/1.1 200")))
    return std::nullopt;
  return answer.substr(body + 4);
}

std::string urlEncoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A program running in its own process group, its output in a log file; it is killed when
// the test process ends, however that ends.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, std::string logPath) : logPath_(std::move(logPath)) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  // SIGTERM, and SIGKILL for whatever of its group is left after 10 s.
  void stop() {
    if (!running()) return;
    const pid_t group = pid_;  // running() forgets the pid once the process is reaped
    ::kill(-group, SIGTERM);
    const auto until = Clock::now() + 10s;
    while (running() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (running()) {
      ::kill(-group, SIGKILL);
      ::waitpid(group, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string log() const { return std::filesystem::exists(logPath_) ? test::readFile(logPath_) : ""; }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
};

// Starts the program that makeArgv gives for a port on a free port, and waits until ready(port)
// holds: up to three ports, 20 s in all.
std::pair<std::unique_ptr<Daemon>, int> startOnFreePort(
    const std::function<std::vector<std::string>(int port)>& makeArgv, const std::string& logPath,
    const std::function<bool(int port)>& ready) {
  const auto until = Clock::now() + 20s;
  for (int attempt = 0; attempt < 3 && Clock::now() < until; ++attempt) {
    const int port = freePort();
    auto d = std::make_unique<Daemon>(makeArgv(port), logPath);
    while (d->running() && Clock::now() < until) {
      if (ready(port)) return {std::move(d), port};
      std::this_thread::sleep_for(50ms);
    }
    if (d->running()) {
      ADD_FAILURE() << "not ready on port " << port << " after 20 s:\n" << d->log();
      return {nullptr, 0};
    }
    ADD_FAILURE() << "ended on port " << port << ":\n" << d->log();
  }
  return {nullptr, 0};
}

// One backup server: its accounts and trees, its textfile directory and its node exporter.
class Scene {
 public:
  explicit Scene(std::string name) : name_(std::move(name)), dir_("cw_alerts_" + name_) {
    test::makeDirs(chroot());
    test::makeDirs(textfiles());
    test::makeDirs(dir_ / "log");
  }
  const std::string& name() const { return name_; }
  std::string path(std::string_view rel) const { return dir_ / rel; }
  std::string chroot() const { return dir_ / "chroot"; }
  std::string textfiles() const { return dir_ / "textfiles"; }
  std::string metricsFile(std::string_view command) const {
    return fmt::format("{}/crate_warden_{}.prom", textfiles(), command);
  }

  // An account; with a backup aged ageSeconds in its chroot home unless that is negative, and
  // one file of a mode that is not the target when wrongMode is set.
  void account(const std::string& account, time_t ageSeconds, bool wrongMode = false) {
    const int id = 5000 + accounts_++;
    const std::string home = dir_ / ("home/" + account);
    passwd_ += fmt::format("{}:x:{}:{}::{}:/bin/sh\n", account, id, id, home);
    group_ += fmt::format("{}:x:{}:\n", account, id);
    shadow_ += fmt::format("{}:*:19000:0:99999:7:::\n", account);
    test::makeDirs(home);
    test::makeDirs(chroot() + home);
    if (ageSeconds >= 0) {
      test::writeFile(chroot() + home + "/db.bak", "backup");
      setAge(chroot() + home + "/db.bak", ageSeconds);
    }
    if (wrongMode) test::writeFile(chroot() + home + "/open.bak", "backup", 0644);
  }

  // Runs crate_warden with --metrics-file for command (the last subcommand word of args); a
  // tmpfs at tmpfs, when given.
  RunResult run(const std::string& command, const std::vector<std::string>& args,
                const std::string& tmpfs = "") const {
    test::NsOptions o;
    o.passwd = passwd_;
    o.group = group_;
    o.shadow = shadow_;
    if (!tmpfs.empty()) {
      test::TmpfsMount mount;
      mount.target = tmpfs;
      o.tmpfs.push_back(mount);
      o.makeDirs.push_back(tmpfs + "/tree");
    }
    o.binds.push_back({dir_ / "log", "/var/log"});
    o.run.env = {"HOME=/nonexistent", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<std::string> full{"--metrics-file", metricsFile(command)};
    full.insert(full.end(), args.begin(), args.end());
    return test::runBinaryInNamespace(o, full);
  }

  // The node exporter with the README's arguments, reading this scene's directory.
  void startExporter(const std::vector<std::string>& readmeArgs) {
    auto argv = [&](int port) {
      std::vector<std::string> a{kNodeExporter, "--collector.disable-defaults", "--collector.textfile",
                                 fmt::format("--web.listen-address=127.0.0.1:{}", port)};
      for (std::string arg : readmeArgs) {
        if (const auto at = arg.find(kTextfileDir); at != std::string::npos)
          arg.replace(at, kTextfileDir.size(), textfiles());
        a.push_back(arg);
      }
      return a;
    };
    std::tie(exporter_, port_) = startOnFreePort(argv, dir_ / "node_exporter.log",
                                                 [](int port) { return httpGet(port, "/metrics").has_value(); });
  }
  int port() const { return port_; }
  std::string instance() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string exporterLog() const { return exporter_ ? exporter_->log() : ""; }

 private:
  std::string name_;
  test::TempDir dir_;
  int accounts_ = 0;
  std::string passwd_ = "root:x:0:0:root:/root:/bin/sh\n", group_ = "root:x:0:\n",
              shadow_ = "root:*:19000:0:99999:7:::\n";
  std::unique_ptr<Daemon> exporter_;
  int port_ = 0;
};

// The alerts active now, one text per alert: scene, state, name and the labels but instance
// and job, sorted. nullopt when Prometheus does not answer.
std::optional<std::set<std::string>> activeAlerts(int port, const std::map<std::string, std::string>& sceneOf,
                                                  std::map<std::string, nlohmann::json>* byKey = nullptr) {
  const auto body = httpGet(port, "/api/v1/alerts");
  if (!body) return std::nullopt;
  const auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
  std::set<std::string> out;
  for (const auto& a : j["data"]["alerts"]) {
    std::map<std::string, std::string> labels = a["labels"].get<std::map<std::string, std::string>>();
    const std::string instance = labels["instance"], name = labels["alertname"];
    labels.erase("instance");
    labels.erase("job");
    labels.erase("alertname");
    std::vector<std::string> kv;
    for (const auto& [k, v] : labels) kv.push_back(k + "=" + v);
    const auto scene = sceneOf.find(instance);
    std::string key = fmt::format("{} {} {} {{{}}}", scene == sceneOf.end() ? instance : scene->second,
                                  a.value("state", ""), name, fmt::join(kv, ","));
    if (byKey) (*byKey)[key] = a;
    out.insert(std::move(key));
  }
  return out;
}

class PrometheusAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kPrometheus, kNodeExporter})
      if (::access(p, X_OK) != 0)
        GTEST_SKIP() << p << " is missing (Debian packages prometheus, prometheus-node-exporter)";
  }
  void TearDown() override {
    if (HasFailure()) {
      if (prometheus_) std::cerr << "--- prometheus log\n" << prometheus_->log();
      for (const auto& s : scenes_) std::cerr << "--- node exporter of " << s->name() << "\n" << s->exporterLog();
    }
    prometheus_.reset();
    scenes_.clear();  // their node exporters stop with them
  }

  Scene& scene(const std::string& name) { return *scenes_.emplace_back(std::make_unique<Scene>(name)); }

  // Prometheus with the README's prometheus.yml lines: the rule files from the source tree
  // (the README names their installed paths), the targets of the scenes' node exporters.
  void startPrometheus() {
    std::string config = "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n";
    std::vector<std::string> targets;
    for (const auto& s : scenes_) targets.push_back(fmt::format("'{}'", s->instance()));
    for (std::string line : readmeBlock("<!-- alerts test: prometheus.yml -->")) {
      if (line.find("crate-warden") != std::string::npos && line.find(".rules.yml") != std::string::npos) {
        const auto dash = line.find("- ");
        ASSERT_NE(dash, std::string::npos) << line;
        const std::string installed = line.substr(dash + 2);
        const std::string source =
            CW_SOURCE_DIR "/dist/prometheus/" + std::filesystem::path(installed).filename().string();
        ASSERT_TRUE(std::filesystem::exists(source)) << "README names " << installed;
        rulesSeen_.push_back(installed);
        line = line.substr(0, dash + 2) + source;
      }
      if (const auto at = line.find("'localhost:9100'"); at != std::string::npos)
        line.replace(at, std::string_view("'localhost:9100'").size(), fmt::format("{}", fmt::join(targets, ", ")));
      config += line + "\n";
    }
    test::writeFile(dir_ / "prometheus.yml", config);
    test::makeDirs(dir_ / "data");
    auto argv = [&](int port) {
      return std::vector<std::string>{kPrometheus,
                                      "--config.file=" + (dir_ / "prometheus.yml"),
                                      "--storage.tsdb.path=" + (dir_ / "data"),
                                      fmt::format("--web.listen-address=127.0.0.1:{}", port)};
    };
    std::tie(prometheus_, port_) = startOnFreePort(argv, dir_ / "prometheus.log",
                                                   [](int port) { return httpGet(port, "/-/ready").has_value(); });
  }

  // The result of an instant query, as {instance: value}.
  std::map<std::string, std::string> query(const std::string& promql) {
    std::map<std::string, std::string> out;
    const auto body = httpGet(port_, "/api/v1/query?query=" + urlEncoded(promql));
    if (!body) return out;
    const auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return out;
    for (const auto& r : j["data"]["result"])
      out[r["metric"].value("instance", "")] = r["value"][1].get<std::string>();
    return out;
  }

  test::TempDir dir_{"cw_alerts"};
  std::vector<std::unique_ptr<Scene>> scenes_;
  std::unique_ptr<Daemon> prometheus_;
  int port_ = 0;
  std::vector<std::string> rulesSeen_;
};

TEST_F(PrometheusAlerts, FireForTheirScenesAndNotForAHealthyTree) {
  // The scenes, each a backup server with its node exporter.
  Scene& healthy = scene("healthy");
  healthy.account("fresh_sqlbackup", 3600);
  test::writeFile(healthy.chroot() + "/old.bak", "old");
  setAge(healthy.chroot() + "/old.bak", 40 * 86400);
  Scene& stale = scene("stale");
  stale.account("fresh_sqlbackup", 3600);
  stale.account("late_sqlbackup", 48 * 3600);
  stale.account("empty_sqlbackup", -1);
  Scene& cullFails = scene("cullfails");
  Scene& mismatches = scene("mismatches");
  mismatches.account("open_sqlbackup", 3600, true);
  // The collector's view: a job's file that has not been written for three days, and a file
  // that is not in the text format.
  Scene& collector = scene("collector");

  const std::vector<std::string> exporterArgs = [] {
    std::vector<std::string> args;
    for (const auto& line : readmeBlock("<!-- alerts test: node exporter -->")) {
      if (!line.starts_with("ARGS=\"") || !line.ends_with('"')) continue;
      std::istringstream words(line.substr(6, line.size() - 7));
      for (std::string w; words >> w;) args.push_back(w);
    }
    return args;
  }();
  ASSERT_FALSE(exporterArgs.empty()) << "no ARGS=\"...\" line in the README's node exporter block";
  std::map<std::string, std::string> sceneOf;
  for (const auto& s : scenes_) {
    s->startExporter(exporterArgs);
    ASSERT_NE(s->port(), 0);
    sceneOf[s->instance()] = s->name();
  }
  startPrometheus();
  ASSERT_NE(port_, 0);
  EXPECT_EQ(rulesSeen_, (std::vector<std::string>{"/usr/share/crate-warden/prometheus/crate-warden.rules.yml",
                                                  "/etc/prometheus/crate-warden-thresholds.rules.yml"}));

  // The jobs, as the timers (and a per-account check) run them.
  struct Job {
    Scene* scene;
    std::string command;
    std::vector<std::string> args;
    int status;
    bool onTmpfs;
  };
  const std::vector<Job> jobs = {
      {&healthy, "cull", {"-c", healthy.chroot(), "cull", "-a", "720h"}, 0, false},
      {&healthy, "permissions", {"-c", healthy.chroot(), "permissions", "-r", healthy.path("perms.report")}, 0, false},
      {&healthy,
       "summary-report",
       {"-c", healthy.path("store/tree"), "summary-report", "-q", "-p", healthy.path("stats.txt")},
       0,
       true},
      {&healthy, "check-file-age", {"-c", healthy.chroot(), "check-file-age", "--per-account", "-a", "26h"}, 0, false},
      {&stale, "check-file-age", {"-c", stale.chroot(), "check-file-age", "--per-account", "-a", "26h"}, 2, false},
      {&cullFails, "cull", {"-c", cullFails.path("missing"), "cull", "-a", "720h"}, 3, false},
      {&mismatches,
       "permissions",
       {"-c", mismatches.chroot(), "permissions", "--check", "-r", mismatches.path("perms.report")},
       2,
       false},
      {&collector,
       "summary-report",
       {"-c", collector.path("store/tree"), "summary-report", "-q", "-p", collector.path("stats.txt")},
       0,
       true},
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.scene->name() + " " + job.command);
    if (job.onTmpfs) test::makeDirs(job.scene->path("store"));
    RunResult r = job.scene->run(job.command, job.args, job.onTmpfs ? job.scene->path("store") : "");
    EXPECT_TRUE(r.exitedWith(job.status)) << test::describe(r);
  }
  setAge(collector.metricsFile("summary-report"), 3 * 86400);
  test::writeFile(collector.textfiles() + "/broken.prom", "this is not the text format\n");
  const auto ran = Clock::now();

  const std::string critical = "severity=critical", warning = "severity=warning";
  const std::set<std::string> expected = {
      // crate_warden writes per-account figures: the alerts name each stale account.
      "stale firing CrateWardenAccountBackupTooOld {account=late_sqlbackup,command=check-file-age," + critical + "}",
      "stale firing CrateWardenAccountNoBackup {account=empty_sqlbackup,command=check-file-age," + critical + "}",
      "cullfails firing CrateWardenJobUnknown {command=cull," + warning + "}",
      "mismatches firing CrateWardenPermissionsMismatched {command=permissions," + warning + "}",
      // Node exporter 1.5 labels a file with its path.
      "collector firing CrateWardenJobNotRun {command=summary-report,file=" + collector.metricsFile("summary-report") +
          "," + critical + "}",
      "collector firing CrateWardenMetricsUnreadable {" + warning + "}",
  };
  // Until the expected alerts fire and every scene's figures have been scraped (the first
  // scrapes of the targets are spread over the interval, so the healthy scene's may come after
  // the alerts of the others).
  const std::map<std::string, std::string> wantRuns = {{healthy.instance(), "4"},  {stale.instance(), "1"},
                                                       {cullFails.instance(), "1"}, {mismatches.instance(), "1"},
                                                       {collector.instance(), "1"}};
  auto firing = [&](const std::set<std::string>& active) {
    return std::includes(active.begin(), active.end(), expected.begin(), expected.end());
  };
  std::set<std::string> active;
  std::map<std::string, std::string> runs;
  while (Clock::now() < ran + 30s) {
    active = activeAlerts(port_, sceneOf).value_or(std::set<std::string>{});
    if (firing(active) && (runs = query("count by (instance) (crate_warden_last_run_status)")) == wantRuns) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(firing(active)) << "not firing 30 s after the runs; active:\n"
                              << fmt::format("{}", fmt::join(active, "\n"));
  std::cout << "The alerts fired "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ran).count()
            << " ms after the runs.\n";
  ASSERT_EQ(runs, wantRuns) << "up: " << fmt::format("{}", query("up"));

  // Two rule evaluations later, the active alerts (firing or pending) are exactly the expected
  // ones: none for the healthy scene.
  std::this_thread::sleep_for(2500ms);
  std::map<std::string, nlohmann::json> details;
  active = activeAlerts(port_, sceneOf, &details).value_or(std::set<std::string>{});
  EXPECT_EQ(active, expected);

  // The texts name the command or the account, and the server.
  const std::string unknown = "cullfails firing CrateWardenJobUnknown {command=cull," + warning + "}";
  if (details.contains(unknown)) {
    const auto& notes = details[unknown]["annotations"];
    EXPECT_EQ(notes.value("summary", ""), "crate_warden cull ended UNKNOWN on " + cullFails.instance());
    EXPECT_EQ(notes.value("runbook_url", ""),
              "file:///usr/share/doc/crate-warden/prometheus-runbook.md#cratewardenjobunknown");
  }
  const std::string late =
      "stale firing CrateWardenAccountBackupTooOld {account=late_sqlbackup,command=check-file-age," + critical + "}";
  if (details.contains(late)) {
    // 48 hours and the few seconds since the backup was dated.
    EXPECT_TRUE(details[late]["annotations"].value("summary", "").starts_with(
        "The newest backup of late_sqlbackup on " + stale.instance() + " is 2d 0h 0m "))
        << details[late].dump();
  }
}

}  // namespace
}  // namespace crate_warden
