// SPDX-License-Identifier: MIT
#include "run/figures.hpp"

#include <atomic>

namespace crate_warden::run {
namespace {

// Collects a run's named figures in one process-wide sink and calls a single hook with the exit
// status when the run ends. The sink guards its lists with a mutex, so threads may record while
// another reads. The hook slot has no lock, so the hook has to be set before another thread can
// end the run.
std::atomic<bool> perfdata{false};

ResultHook& hookSlot() {
  static ResultHook hook;
  return hook;
}
std::atomic<bool> hookRan{false};

}  // namespace

void setPerfdata(bool on) { perfdata.store(on); }
bool perfdataOn() { return perfdata.load(); }

void FigureSink::record(std::string name, std::string help, MetricNumber value) {
  std::lock_guard lock(mu_);
  for (Figure& f : figures_) {
    if (f.name == name) {
      // Only the value changes: the help text of the first recording stays, whereas recordAccount
      // replaces the whole entry.
      f.value = value;
      return;
    }
  }
  figures_.push_back(Figure{std::move(name), std::move(help), value});
}

void FigureSink::recordAccount(AccountFigure f) {
  std::lock_guard lock(mu_);
  for (AccountFigure& g : accountFigures_) {
    if (g.name == f.name) {
      g = std::move(f);
      return;
    }
  }
  accountFigures_.push_back(std::move(f));
}

std::vector<Figure> FigureSink::figures() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so the caller can iterate while other threads record.
  return figures_;
}

std::vector<AccountFigure> FigureSink::accountFigures() const {
  std::lock_guard lock(mu_);
  return accountFigures_;
}

FigureSink& runFigures() {
  static FigureSink sink;
  return sink;
}

void recordFigure(std::string name, std::string help, MetricNumber value) {
  runFigures().record(std::move(name), std::move(help), value);
}

void recordAccountFigure(AccountFigure f) { runFigures().recordAccount(std::move(f)); }

std::vector<AccountFigure> recordedAccountFigures() { return runFigures().accountFigures(); }

Figure figureOf(const Metric& m) {
  std::string name;
  for (char ch : m.Name) {
    if (ch >= 'A' && ch <= 'Z') {
      name += static_cast<char>(ch - 'A' + 'a');
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') {
      name += ch;
    } else {
      name += '_';
    }
  }
  std::string unit;
  if (m.UOM == "s") unit = "seconds";
  if (m.UOM == "B") unit = "bytes";
  if (m.UOM == "%") unit = "percent";
  // The suffix is not doubled: "Load-1" in "s" becomes "load_1_seconds", while "wait_seconds"
  // stays as it is.
  if (!unit.empty() && !name.ends_with("_" + unit)) name += "_" + unit;
  return Figure{name, "The check's performance data '" + m.Name + "'.",
                m.Value.value_or(MetricNumber{int64_t{0}})};
}

std::vector<Figure> recordedFigures() { return runFigures().figures(); }

void setResultHook(ResultHook hook) { hookSlot() = std::move(hook); }

bool figuresWanted() { return perfdataOn() || static_cast<bool>(hookSlot()); }

void runResultHook(int status) noexcept {
  // The exchange lets one caller through, and the flag is set even when no hook is registered.
  if (hookRan.exchange(true)) return;
  runResultHookAgain(status);
}

void runResultHookAgain(int status) noexcept {
  if (!hookRan.load() || !hookSlot()) return;
  // An exception leaving this noexcept function would call std::terminate, and endClaimed would
  // not reach its _exit with the status.
  try {
    hookSlot()(status);
  } catch (...) {
    // A hook reports its own failures; nothing it throws may change how the run ends.
  }
}

}  // namespace crate_warden::run
