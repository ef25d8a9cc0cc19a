// SPDX-License-Identifier: MIT
// The type-erased view of one option: its table row plus a pointer to the storage it fills.
// The option tables (options.hpp) are written once per record with pointer-to-member
// accessors; everything generic (parser, environment fallback, defaults, help, dumps and the
// validator) works on these views and never on a concrete record type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/text/text.hpp"

namespace crate_warden::internal {

using text::Duration;
using text::FileMode;

/// The storage types an option can have, in one fixed order shared by every variant below.
template <template <class> class P>
using ValueVariant = std::variant<P<bool>, P<Duration>, P<std::optional<Duration>>, P<std::string>,
                                  P<std::optional<std::string>>, P<uint64_t>, P<std::optional<uint64_t>>,
                                  P<double>, P<std::optional<double>>, P<FileMode>>;

template <class T>
using MutPtr = T*;
template <class T>
using ConstPtr = const T*;
template <class R>
struct MemberOf {
  template <class T>
  using Ptr = T R::*;
};

using ValueRef = ValueVariant<MutPtr>;
using ConstValueRef = ValueVariant<ConstPtr>;
template <class R>
using MemberRef = ValueVariant<MemberOf<R>::template Ptr>;

/// What an option's value is, as the user writes it.
enum class Kind { kFlag, kDuration, kText, kCount, kNumber, kMode, kChoice };

/// What a text option's value names on the system, for the generated manual page and shell
/// completions: user and group names complete from the account databases, directories and
/// files from the filesystem, everything else (patterns, durations, numbers) from nothing.
enum class Names { kNothing, kUser, kGroup, kDirectory, kFile };

/// One row of an option table, without its accessor.
struct OptionInfo {
  std::string_view field;  // the record field's name
  char shortName = 0;      // 0 when the option has no short form
  std::string_view longName;
  std::string_view env;                 // "" when no environment variable applies
  std::optional<std::string_view> def;  // the default as text, converted like any value
  std::string_view rules;               // validation rule list, "" for none
  std::string_view help;
  std::vector<std::string_view> choices = {};  // non-empty for choice options, in display order
  bool required = false;                       // the parser reports it when it ends up without value
  Names names = Names::kNothing;
  /// A value the shipped examples (the services' environment file) propose instead of the
  /// default, when the default only keeps a run as it always was.
  std::optional<std::string_view> recommended = std::nullopt;
  /// What the manual page and the completions call a text option's value ("size"), where its
  /// kind alone would say only "text".
  std::string_view valueName = {};
};

/// A table row: the accessor of the field in record R plus its description.
template <class R>
struct Option {
  MemberRef<R> member;
  OptionInfo info;

  /// The row with what its value names: CW_OPT(...).naming(Names::kUser).
  Option naming(Names n) && {
    info.names = n;
    return std::move(*this);
  }
  /// The row whose value the manual page and the completions call v: CW_OPT(...).valueNamed("size").
  Option valueNamed(std::string_view v) && {
    info.valueName = v;
    return std::move(*this);
  }
  /// The row with the value the shipped examples propose: CW_OPT(...).recommending("3").
  Option recommending(std::string_view v) && {
    info.recommended = v;
    return std::move(*this);
  }
};

/// How the parser set an option: the text it converted, and the environment variable the text
/// came from ("" for the command line and the default).
struct GivenText {
  std::string text;
  std::string_view env;
};

/// The texts the parser converted into the options of one record. Every record holds its own
/// (its member `given`), filled by the parse that fills the record and copied with it, so that
/// a refusal after the parse (the validator's) can quote a value as the administrator wrote it
/// ("660", not 660 rendered again). A record filled without the parser holds none.
class GivenTexts {
 public:
  /// Records the text that set info's option, replacing an earlier one (the last word wins).
  void remember(const OptionInfo* info, std::string_view text, std::string_view env);
  /// The text that set info's option; nullptr when the parser did not set it.
  const GivenText* find(const OptionInfo* info) const;

 private:
  std::vector<std::pair<const OptionInfo*, GivenText>> texts_;  // a record has a few dozen rows at most
};

/// One option bound to the storage of one record instance: its value, and the record's given
/// texts (nullptr for a field put together by hand).
template <class Ref>
struct BasicField {
  using GivenPtr = std::conditional_t<std::is_same_v<Ref, ValueRef>, GivenTexts*, const GivenTexts*>;
  const OptionInfo* info;
  Ref value;
  GivenPtr given = nullptr;

  Kind kind() const;
  /// True for absent-or-present (std::optional) storage.
  bool isOptional() const;
  /// True when the option takes a value on the command line (everything but flags).
  bool takesValue() const { return kind() != Kind::kFlag; }
};
using Field = BasicField<ValueRef>;
using ConstField = BasicField<ConstValueRef>;

Kind kindOf(std::size_t storageIndex, bool hasChoices);
bool isOptionalStorage(std::size_t storageIndex);

template <class Ref>
Kind BasicField<Ref>::kind() const {
  return kindOf(value.index(), !info->choices.empty());
}
template <class Ref>
bool BasicField<Ref>::isOptional() const {
  return isOptionalStorage(value.index());
}

/// A record instance seen through its table.
template <class Ref>
struct BasicGroup {
  std::string_view typeName;  // "Cull"
  std::vector<BasicField<Ref>> fields;
};
using Group = BasicGroup<ValueRef>;
using ConstGroup = BasicGroup<ConstValueRef>;

/// Binds every row of table to the fields of rec and to rec's given texts.
template <class R, class Table>
Group bindGroup(std::string_view typeName, const Table& table, R& rec) {
  Group g{typeName, {}};
  for (const auto& row : table)
    g.fields.push_back(
        {&row.info, std::visit([&](auto m) -> ValueRef { return &(rec.*m); }, row.member), &rec.given});
  return g;
}
template <class R, class Table>
ConstGroup bindGroup(std::string_view typeName, const Table& table, const R& rec) {
  ConstGroup g{typeName, {}};
  for (const auto& row : table)
    g.fields.push_back(
        {&row.info, std::visit([&](auto m) -> ConstValueRef { return &(rec.*m); }, row.member), &rec.given});
  return g;
}

/// The display form used in parser messages: "-t, --ceph-type".
std::string displayName(const OptionInfo& info);

/// Converts text to the field's kind and stores it (an optional becomes present). Choice
/// membership is the caller's business; flags accept the boolean words of the environment.
/// The error is the conversion's own text.
Result<void> setFromText(const Field& f, std::string_view text);

/// The name of the field's value type in "invalid argument" messages ("time.Duration").
std::string_view valueTypeName(Kind kind);

}  // namespace crate_warden::internal
