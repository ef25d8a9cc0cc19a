// SPDX-License-Identifier: MIT
// What a run tells besides its result line: the performance data that --perfdata adds to a
// check's line, and the figures of a run (a check's performance data, an operation's counts)
// that the end of the run hands to whoever asked for them (the metrics file).
//
// Every run ends in Return. Return hands its status and the figures recorded so far to the
// result hook, once, after the line is written: a hook that fails or stalls cannot change the
// line a monitoring agent reads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "run/funcs_metric.hpp"

namespace crate_warden::run {

/// Whether results carry the performance data that only --perfdata adds. Set once at start-up.
void setPerfdata(bool on);
bool perfdataOn();

/// One figure of a run. name is the Prometheus name without the program's prefix, unit
/// included ("cull_removed_bytes"); help its one-line description.
struct Figure {
  std::string name;
  std::string help;
  MetricNumber value;
};

/// A figure with one value per customer account (the account's name is its "account" label):
/// the metrics file writes it as one metric with a sample per account, in the order given.
struct AccountFigure {
  std::string name;  // as Figure::name ("account_bytes")
  std::string help;
  std::vector<std::pair<std::string, MetricNumber>> samples;  // account name, value
};

/// Where a run's figures go (thread-safe). A figure recorded twice under one name is kept with
/// its last value, in the place it was first recorded; so is a per-account figure.
class FigureSink {
 public:
  void record(std::string name, std::string help, MetricNumber value);
  void recordAccount(AccountFigure f);
  /// The figures recorded so far, in the order they were first recorded.
  std::vector<Figure> figures() const;
  std::vector<AccountFigure> accountFigures() const;

 private:
  mutable std::mutex mu_;
  std::vector<Figure> figures_;
  std::vector<AccountFigure> accountFigures_;
};

/// The process's sink: what the result hook (the metrics file) reads, at the end of the run or
/// at its deadline. The functions below record into it.
FigureSink& runFigures();

/// runFigures().record(...).
void recordFigure(std::string name, std::string help, MetricNumber value);
/// runFigures().recordAccount(f).
void recordAccountFigure(AccountFigure f);
/// The per-account figures recorded so far, in the order they were first recorded.
std::vector<AccountFigure> recordedAccountFigures();

/// The figures a performance-data value stands for: its label in lower case, anything but
/// letters, digits and "_" written as "_", the unit in the name ("s" gives "_seconds", "B"
/// "_bytes", "%" "_percent"); its thresholds are not figures.
Figure figureOf(const Metric& m);

/// The figures recorded so far, in the order they were first recorded.
std::vector<Figure> recordedFigures();

/// Run by Return after the line is written and before the process ends, with the exit status.
/// At most one hook; it runs once even if Return is reached twice.
using ResultHook = std::function<void(int status)>;
void setResultHook(ResultHook hook);
/// Runs the hook, once. Return calls it; nothing else needs to.
void runResultHook(int status) noexcept;
/// Runs the hook again, if it ran: for the final figures of a run whose actions the storage held
/// past its deadline (run/deadline.hpp, awaitLateActions).
void runResultHookAgain(int status) noexcept;

/// Whether anything reads the figures beyond the result line: performance data or a hook. A
/// check may skip work that only figures need when nothing does.
bool figuresWanted();

}  // namespace crate_warden::run
