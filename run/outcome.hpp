// SPDX-License-Identifier: MIT
// What a check or an operation answers: the status and message of its result line and the
// performance data behind them. The operation builds it once and returns it; the entry routine
// ends the run with it through Return, so nothing below the entry ends the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "run/funcs.hpp"
#include "run/funcs_metric.hpp"

namespace crate_warden::run {

struct Outcome {
  enum class Kind {
    Answer,     // the line status: message
    Completed,  // the work is done: OK "Completed successfully. All defined checks pass."
    Stopped,    // the run is stopped: the deadline's end writes the line and ends the process
  };
  /// When the line carries the metrics as performance data. Their values are figures of the
  /// run whenever there are metrics.
  enum class Perfdata {
    None,    // no performance data (not even the "|")
    Always,  // on every line
    Asked,   // only under --perfdata
  };

  Kind kind = Kind::Answer;
  exitStat status = StatOK;
  std::string message = {};  // written as it is: names and errors in it went through resultText
  Perfdata perfdata = Perfdata::None;
  std::vector<Metric> metrics = {};

  /// status: message, without performance data.
  static Outcome answer(exitStat status, std::string message);
  /// status: message | metrics, on every line.
  static Outcome withPerfdata(exitStat status, std::string message, std::vector<Metric> metrics);
  /// status: message, with the metrics as performance data only under --perfdata.
  static Outcome perf(exitStat status, std::string message, std::vector<Metric> metrics);
  /// The answer of a check that would check nothing because no account name matches pattern
  /// (a mistyped pattern must not turn the check green for good): UNKNOWN "No account matches
  /// '<pattern>'.", without performance data.
  static Outcome noAccount(std::string_view pattern);
  /// The work is done and has nothing else to say; the entry logs "main: Done." first.
  static Outcome completed();
  /// The operation found the run stopped (stopped()): the deadline's end under way writes the
  /// line, so the entry waits for it. What the operation's deadline and late hooks reference
  /// must have been handed to the run's context (Context::keep): the operation's scope is gone.
  static Outcome stopped();

  /// The result line this outcome ends the run with, without its line feed, with --perfdata as
  /// perfdataOn says; "" for a stopped run.
  std::string line(bool perfdataOn) const;
};

/// Ends the run with the outcome (never for a stopped one: it waits for the deadline's end):
/// Return with the line's status, message and performance data; the metrics' values are
/// figures of the run, with or without --perfdata.
[[noreturn]] void Return(const Outcome& outcome);

}  // namespace crate_warden::run
