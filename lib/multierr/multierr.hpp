// SPDX-License-Identifier: MIT
// MultiError: a thread-safe, ordered collection of errors that renders as one error.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace crate_warden::multierr {

class MultiError {
 public:
  /// Placed between two consecutive error texts when rendering.
  std::string ErrorSep = "\n";

  MultiError() = default;
  MultiError(const MultiError&) = delete;
  MultiError& operator=(const MultiError&) = delete;

  /// Appends e under the lock; adds from many threads keep the order in which they took it.
  void AddError(const Error& e);
  /// Appends e when it holds an error; an empty optional is ignored without taking the lock.
  void AddError(const std::optional<Error>& e);
  /// Appends the error of a failed result; a success is ignored.
  template <typename T>
  void AddError(const Result<T>& r) {
    if (!r) AddError(r.error());
  }

  /// The number of collected errors.
  std::size_t Count() const;
  /// True when no error was collected.
  bool IsEmpty() const { return Count() == 0; }
  /// The collected texts joined by ErrorSep, without a trailing separator; "" when empty.
  std::string Error() const;
  /// The collection as a single error value whose text is Error() and whose parts() are the
  /// collected texts. Nested collections added this way render flat, one text per line.
  crate_warden::Error toError() const;
  /// A copy of the collected errors, in order.
  std::vector<crate_warden::Error> Errors() const;

 private:
  mutable std::mutex lock_;
  std::vector<crate_warden::Error> errors_;
};

/// A new, empty-or-seeded collection holding the given errors that are present, in order,
/// with the line-feed separator.
std::unique_ptr<MultiError> NewMultiError(std::initializer_list<std::optional<Error>> errs = {});

}  // namespace crate_warden::multierr
