// SPDX-License-Identifier: MIT
#include "run/figures.hpp"

#include <atomic>
#include <mutex>

namespace crate_warden::run {
namespace {

std::atomic<bool> perfdata{false};

std::mutex figuresMu;
std::vector<Figure>& figures() {
  static std::vector<Figure> all;
  return all;
}

std::vector<AccountFigure>& accountFigures() {
  static std::vector<AccountFigure> all;
  return all;
}

ResultHook& hookSlot() {
  static ResultHook hook;
  return hook;
}
std::atomic<bool> hookRan{false};

}  // namespace

void setPerfdata(bool on) { perfdata.store(on); }
bool perfdataOn() { return perfdata.load(); }

void recordFigure(std::string name, std::string help, MetricNumber value) {
  std::lock_guard lock(figuresMu);
  for (Figure& f : figures()) {
    if (f.name == name) {
      f.value = value;
      return;
    }
  }
  figures().push_back(Figure{std::move(name), std::move(help), value});
}

void recordAccountFigure(AccountFigure f) {
  std::lock_guard lock(figuresMu);
  for (AccountFigure& g : accountFigures()) {
    if (g.name == f.name) {
      g = std::move(f);
      return;
    }
  }
  accountFigures().push_back(std::move(f));
}

std::vector<AccountFigure> recordedAccountFigures() {
  std::lock_guard lock(figuresMu);
  return accountFigures();
}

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
  if (!unit.empty() && !name.ends_with("_" + unit)) name += "_" + unit;
  return Figure{name, "The check's performance data '" + m.Name + "'.",
                m.Value.value_or(MetricNumber{int64_t{0}})};
}

std::vector<Figure> recordedFigures() {
  std::lock_guard lock(figuresMu);
  return figures();
}

void setResultHook(ResultHook hook) { hookSlot() = std::move(hook); }

bool figuresWanted() { return perfdataOn() || static_cast<bool>(hookSlot()); }

void runResultHook(int status) noexcept {
  if (hookRan.exchange(true)) return;
  runResultHookAgain(status);
}

void runResultHookAgain(int status) noexcept {
  if (!hookRan.load() || !hookSlot()) return;
  try {
    hookSlot()(status);
  } catch (...) {
    // A hook reports its own failures; nothing it throws may change how the run ends.
  }
}

}  // namespace crate_warden::run
