// SPDX-License-Identifier: MIT
// The record validator: every field's rule list (from its option table) checked in field
// order, one error listing every failing field.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "errs/error.hpp"
#include "internal/options.hpp"

namespace crate_warden::internal {

/// A custom rule: true when the field passes. param is the text after "=" ("" when none).
using RuleFunc = std::function<bool(const ConstField& field, std::string_view param)>;

class Validator {
 public:
  /// Adds a rule under name. Fails for an empty name and for a name already in use.
  Result<void> RegisterValidation(std::string_view name, RuleFunc fn);

  /// Checks every field with a rule list. The error text has one line per failing field:
  /// "Key: 'Type.Field' Error:Field validation for 'Field' failed on the 'rule' tag".
  Result<void> Struct(const ConstGroup& g) const;
  template <class R>
  Result<void> Struct(const R& rec) const {
    return Struct(fieldsOf(rec));
  }

 private:
  std::map<std::string, RuleFunc, std::less<>> custom_;
};

/// The process-wide validator, with the custom rules regexp, regex, usrnm, grpnm and fsmode.
/// Built on first use; a failed registration is a fatal stop.
const Validator& validator();

/// Validates rec with the process-wide validator.
template <class R>
Result<void> Validate(const R& rec) {
  return validator().Struct(rec);
}

// The custom rules. Each writes a diagnostic line on standard error when it fails for a
// reason worth telling (a pattern that does not compile, an unknown user or group).

/// The field's text compiles as an RE2 pattern.
bool ValidateRegex(const ConstField& f, std::string_view param);
/// The field's text names a user of the system user database.
bool ValidateUsername(const ConstField& f, std::string_view param);
/// The field's text names a group of the system group database.
bool ValidateGroupname(const ConstField& f, std::string_view param);
/// The field holds an integer mode word of at most 32 bits; with "strict" in the "."-separated
/// param, "notype" refuses file-type bits, "noextperms" the set-id and sticky bits, and "perm"
/// every bit beyond 0o777, with a diagnostic line that quotes the value as it was given.
bool ValidateMode(const ConstField& f, std::string_view param);

}  // namespace crate_warden::internal
