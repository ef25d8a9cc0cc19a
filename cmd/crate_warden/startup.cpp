// SPDX-License-Identifier: MIT
#include "cmd/crate_warden/startup.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/crate_warden/commands.hpp"
#include "errs/errs.hpp"
#include "internal/dump.hpp"
#include "internal/help.hpp"
#include "internal/parser.hpp"
#include "internal/validate.hpp"
#include "lib/logging/diagnostic.hpp"
#include "lib/logging/multi_logger.hpp"
#include "lib/logging/status_line.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/text/text.hpp"
#include "ops/metrics_file.hpp"
#include "run/context.hpp"
#include "run/deadline.hpp"
#include "run/figures.hpp"
#include "run/funcs.hpp"
#include "run/lease.hpp"
#include "run/outcome.hpp"
#include "run/supervisor.hpp"
#include "version/version.hpp"

namespace crate_warden::cli {
namespace {

void writeOut(FILE* stream, const std::string& text) {
  logging::beforeStandardWrite();
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// A standard stream the caller closed must stay unused: otherwise the next file opened (the log,
// a report) takes its number, and the result line or the summary would land in that file.
// /dev/null fills the gap, opened the other way round so that every read or write on the
// stream still fails (EBADF) and is reported as the failure it is.
void guardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower streams are open by now, so the lowest free number is fd itself.
    (void)::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
  }
}

double epochSeconds(const text::Time& t) { return static_cast<double>(t.sec) + t.nsec / 1e9; }

// The logger, once there is one: the metrics file is armed before it (a deadline may end the run
// before the logger is built) and logs its failure through it.
std::atomic<logging::Logger*> runLog{nullptr};

// The metrics file is written when the run ends, whichever way it ends through Return or its
// deadline. Its failure is logged and changes nothing else: the result line is out by then.
void armMetricsFile(const std::string& path, std::string_view command) {
  const text::Time start = text::nowTime();
  const auto started = std::chrono::steady_clock::now();
  run::setResultHook([path, command = std::string(command), start, started](int status) {
    ops::RunRecord record;
    record.command = command;
    record.status = status;
    record.startSeconds = epochSeconds(start);
    record.durationSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    record.figures = run::recordedFigures();
    record.accountFigures = run::recordedAccountFigures();
    if (auto r = ops::writeMetricsFile(path, std::move(record), epochSeconds(text::nowTime())); !r) {
      if (logging::Logger* log = runLog.load()) {
        log->Err("main: Received error writing metrics file '{}': {}", path, r.error().text());
      } else {
        logging::diagnosticLine("main: Received error writing metrics file '" + path +
                                "': " + r.error().text());
      }
    }
  });
}

// With --timeout, the run ends itself at the deadline, whatever its threads are blocked in, and
// a supervising parent answers the caller even when the kernel holds the run (run/supervisor.hpp).
// What the run answers then is its subcommand's (commands.cpp).
void armTimeout(const internal::Subcommand& command, const internal::Args& args) {
  if (!args.Timeout || *args.Timeout <= text::Duration::zero()) return;  // the validator reports <= 0
  const auto at = std::chrono::steady_clock::now() + *args.Timeout;
  internal::TimeoutAnswer answer = command.timeout(args, text::formatDuration(*args.Timeout));
  run::superviseRun(at, answer.status, answer.message);
  run::armDeadline(at, answer.status, std::move(answer.message));
}

// "the cull of '/data/x' (pid 4242) that has run for 5m12s": the holder as its record says.
std::string holderText(const std::optional<run::Lease>& lease, std::string_view fallbackJob, bool ofTree) {
  const auto h = lease->holder();
  const std::string job = h ? h->job : std::string(fallbackJob);
  std::string out = ofTree ? fmt::format("{} of '{}'", job, lease->tree()) : job;
  if (!h) return out;
  const double now = epochSeconds(text::nowTime());
  const auto held = std::chrono::seconds(static_cast<long long>(std::max(0.0, now - h->sinceSeconds)));
  return out + fmt::format(" (pid {}) that has run for {}", h->pid, text::formatDuration(held));
}

// How long a check without --timeout waits for a holder of its lease that is younger.
constexpr double kCheckLeasePatienceSeconds = 60;

// Takes the run's lease on its tree before anything touches the tree (run/lease.hpp), and keeps
// it until the process ends. A lease that cannot be taken (no /run, a lock directory that is
// not root's) is logged and the run goes on without it: the lease only keeps runs apart.
void enterLease(const internal::Subcommand& command, const internal::Args& args, logging::Logger& log) {
  if (command.lease == nullptr) return;
  const std::optional<internal::LeaseRequest> req = command.lease(args);
  if (!req) return;
  static std::optional<run::Lease> held;  // until the process ends
  const std::string lockJob = req->lockJob.empty() ? std::string(command.name) : req->lockJob;
  run::setPhase("taking the lease on the tree");
  auto lease = run::Lease::open(run::kLeaseDir, lockJob, req->tree);
  if (!lease) {
    log.Warning("main: Running without a lease on '{}': {}", req->tree, lease.error().text());
    return;
  }
  held = std::move(*lease);
  auto taken = held->tryTake(command.name);
  if (taken && *taken) return;
  if (!taken) {
    log.Warning("main: Running without a lease on '{}': {}", held->tree(), taken.error().text());
    return;
  }
  if (!req->wait) {
    // A holder that is still within the time a run of its own is given is most likely at work
    // (two monitoring services that check one tree at the same moment): wait for it that long.
    // One that has held the lease longer is held by its storage, or still at work on it: a
    // second walk would only join it.
    const auto patience = args.Timeout && *args.Timeout > text::Duration::zero()
                              ? std::chrono::duration<double>(*args.Timeout).count()
                              : kCheckLeasePatienceSeconds;
    const double waitFrom = epochSeconds(text::nowTime());
    run::setPhase(fmt::format("waiting for the {} to end", holderText(held, command.name, true)));
    for (;;) {
      const auto h = held->holder();
      const double since = h ? h->sinceSeconds : waitFrom;
      if (epochSeconds(text::nowTime()) - since >= patience) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      taken = held->tryTake(command.name);
      if (taken && *taken) return;
      if (!taken) {
        log.Warning("main: Running without a lease on '{}': {}", held->tree(), taken.error().text());
        return;
      }
    }
    const auto h = held->holder();
    const double now = epochSeconds(text::nowTime());
    const long long secs = h ? static_cast<long long>(std::max(0.0, now - h->sinceSeconds)) : 0;
    const std::string pid = h ? fmt::format(" (pid {})", h->pid) : "";
    const std::string after = h ? " after " + text::formatDuration(std::chrono::seconds(secs)) : "";
    const std::string job = h ? h->job : std::string(command.name);
    std::string message =
        req->busyLead.empty()
            ? fmt::format("The previous {} of '{}'{} has not ended{}: its storage may not be answering.", job,
                          run::resultText(held->tree()), pid, after)
            : req->busyLead + fmt::format("the previous {} of it{} has not ended{}.", job, pid, after);
    log.Err("main: {}", message);
    static run::Metric heldFor{.Name = "lease_held", .UOM = "s", .Min = int64_t{0}};
    heldFor.Value = int64_t{secs};
    run::ReturnPerf(req->busyStatus, message, {&heldFor});
  }
  const std::string holder = holderText(held, command.name, true);
  log.Info("main: Waiting for the {} to end before this {} starts.", holder, command.name);
  run::setPhase(fmt::format("waiting for the {} to end", holder));
  if (auto r = held->take(command.name); !r)
    log.Warning("main: Running without a lease on '{}': {}", held->tree(), r.error().text());
}

// Reaches the tree, then checks the root options: invalid ones end the run with exit status 3
// and no result line (the metrics file still records the run).
void checkRootOptions(const internal::Args& args, logging::Logger& log) {
  // The first access to the tree (after the lease: a tree whose storage holds an earlier run
  // is not entered) is the one that meets cold or hung storage (a FUSE daemon
  // whose gateway does not answer, a metadata server that is away): a stall there names the
  // tree, not the options. The options' own check then finds its metadata cached.
  if (!args.ChrootRoot.empty() && args.ChrootRoot.find('\0') == std::string::npos) {
    run::setPhase(fmt::format("reaching the tree '{}'", args.ChrootRoot));
    struct stat st {};
    (void)::stat(args.ChrootRoot.c_str(), &st);
  }

  run::setPhase("checking the options");  // their paths are looked at
  if (auto v = internal::Validate(static_cast<const internal::Common&>(args)); !v) {
    log.Err("main: Received error validating root-level arguments: {}", v.error().text());
    if (!run::claimEnd()) run::awaitEnd();  // the deadline's end is under way
    std::fflush(nullptr);
    run::runResultHook(run::StatUnknown);
    ::_exit(run::StatUnknown);
  }
}

// The subcommand's run from its first log line to its end through Return.
[[noreturn]] void runOperation(const internal::Subcommand& command, internal::Args& args,
                               logging::MultiLogger& log) {
  std::string_view name = command.name;
  log.Info("main: Operation: {}", name);
  run::setPerfdata(args.Perfdata);
  runLog.store(&log);
  run::DeadlineHook timedOut([&log, within = args.Timeout ? text::formatDuration(*args.Timeout) : ""] {
    if (const int sig = run::endSignal(); sig != 0) {
      log.Err("main: {}", run::stoppedMessage(sig, run::phase()));
    } else {
      log.Err("main: {}", run::timedOutMessage(within, run::phase()));
    }
  });

  enterLease(command, args, log);
  checkRootOptions(args, log);

  // The one end of a run that its deadline does not end: the operation's answer, or its error
  // as UNKNOWN. A stopped run's context lives on until the process ends, and with it what the
  // operation handed it for its deadline's hooks; any other answer ends the operation's
  // scope, so what it kept goes before the line, as its locals went when it returned.
  std::string groupBefore = internal::goSyntax(command.constGroup(args));
  run::Context ctx = run::Context::ofRun(log);
  auto outcome = command.run(args, ctx);
  if (!outcome || outcome->kind != run::Outcome::Kind::Stopped) ctx.release();
  if (!outcome) {
    log.Err("main: Received error when running subcommand '{}' with args {}: {}", name, groupBefore,
            outcome.error().text());
    run::Return(run::StatUnknown, run::resultErrors(outcome.error()));
  }
  if (outcome->kind == run::Outcome::Kind::Completed) log.Debug("main: Done.");
  run::Return(*outcome);
}

}  // namespace

int runMain(const std::vector<std::string>& argv) {
  guardStandardStreams();
  // A termination signal ends a run in order (run/deadline.hpp); until its thread takes it, it
  // waits. Blocked before any thread or child exists, so that all of them block it.
  run::blockEndSignals();
  // A reader that went away makes writes fail with EPIPE instead of ending the process
  // before its exit status can carry the result.
  std::signal(SIGPIPE, SIG_IGN);
  (void)internal::validator();  // the custom rules exist before anything is parsed

  internal::Args args;
  internal::ParserSettings settings;
  settings.programName = argv.empty() ? "crate_warden" : std::string(path_helpers::baseName(argv.front()));
  settings.width = internal::terminalWidth();
  std::vector<std::string> words(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  auto parsed = internal::parseArgs(words, args, subcommands(), settings);
  if (!parsed.message.empty()) writeOut(parsed.forStdout() ? stdout : stderr, parsed.message);
  switch (parsed.status) {
    case internal::ParseStatus::Ok:
      break;
    case internal::ParseStatus::Failed:
      logging::fatalStop(parsed.message);
    default:
      return 0;  // help, no subcommand, required option missing
  }
  if (parsed.command != nullptr) {
    // The metrics file records a run that its deadline ends before the logger exists, too.
    if (args.MetricsFile) armMetricsFile(*args.MetricsFile, parsed.command->name);
    armTimeout(*parsed.command, args);
    run::armEndSignals(
        [](int sig, const std::string& phase) { return run::stoppedMessage(sig, run::resultText(phase)); });
  }

  auto info = version::Version();
  if (!info) logging::fatalStop(info.error().text());
  version::Ver = std::move(*info);
  if (args.Version || args.DetailVersion) {
    writeOut(stdout, args.Version ? version::Ver.Short() : version::Ver.Detail());
    return 0;
  }

  logging::MultiLogger log(args.DoDebug, "Cratewarden");
  if (auto r = log.AddDefaultLogger("default", args.DoDebug ? logging::logFlagsDebug : logging::logFlags,
                                    {"/var/log/cratewarden/cratewarden.log", "~/logs/cratewarden.log"});
      !r)
    logging::fatalStop(r.error().text());
  if (auto r = log.Setup(); !r) logging::fatalStop(r.error().text());
  log.Info("main: Cratewarden version {}", version::Ver.Short());
  log.Debug("main: Cratewarden version (extended):\n{}", version::Ver.Detail());
  logging::ArmedCleanup shutdown([&log] { (void)log.Shutdown(); });

  if (log.wants(logging::Level::Debug))
    log.Debug("Initialized with args:\n{}", internal::dumpArgs(subcommands(), args));
  if (parsed.command == nullptr) {
    log.Err("main: Error when invoking subcommand: {}", errs::ErrNoCmd.text());
    logging::fatalStop(errs::ErrNoCmd.text());
  }
  runOperation(*parsed.command, args, log);
}

}  // namespace crate_warden::cli
