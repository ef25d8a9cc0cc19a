// SPDX-License-Identifier: MIT
#include "lib/multierr/multierr.hpp"

#include <memory>

namespace crate_warden::multierr {

void MultiError::AddError(const crate_warden::Error& e) {
  std::lock_guard<std::mutex> g(lock_);
  errors_.push_back(e);
}

void MultiError::AddError(const std::optional<crate_warden::Error>& e) {
  // Dereferencing gives a plain Error, so this resolves to the overload above, which takes the
  // lock, and not back to itself.
  if (e) AddError(*e);
}

std::size_t MultiError::Count() const {
  // Callers read the count only after all writers finished; the lock keeps race checkers quiet
  // and costs nothing measurable at that point.
  std::lock_guard<std::mutex> g(lock_);
  return errors_.size();
}

// Takes lock_ itself, so no method may call it while already holding that non-recursive mutex.
std::string MultiError::Error() const {
  std::lock_guard<std::mutex> g(lock_);
  std::string out;
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) out += ErrorSep;
    out += errors_[i].text();
  }
  return out;
}

crate_warden::Error MultiError::toError() const {
  // Must come before the guard below, because Error() locks and releases the same mutex.
  std::string text = Error();
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> texts;
  for (const auto& e : errors_) {
    // An error that has parts contributes those instead of its joined text: A followed by a
    // collection of B and C gives three texts, not two.
    if (e.parts().empty()) {
      texts.push_back(e.text());
    } else {
      texts.insert(texts.end(), e.parts().begin(), e.parts().end());
    }
  }
  return crate_warden::Error::collected(std::move(text), std::move(texts));
}

std::vector<crate_warden::Error> MultiError::Errors() const {
  std::lock_guard<std::mutex> g(lock_);
  // The copy is made before the guard releases the lock.
  return errors_;
}

std::unique_ptr<MultiError> NewMultiError(std::initializer_list<std::optional<crate_warden::Error>> errs) {
  auto m = std::make_unique<MultiError>();
  for (const auto& e : errs) m->AddError(e);
  return m;
}

}  // namespace crate_warden::multierr
