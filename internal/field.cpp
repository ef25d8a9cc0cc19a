// SPDX-License-Identifier: MIT
#include "internal/field.hpp"

#include <type_traits>

#include <fmt/format.h>

namespace crate_warden::internal {
namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The boolean words accepted for flags set from the environment; an empty text means on.
Result<bool> parseFlagText(std::string_view s) {
  // Matching is exact, so a spelling in neither list, such as "tRUE", ends in the error below.
  for (std::string_view on : {"", "1", "t", "T", "TRUE", "true", "True"})
    if (s == on) return true;
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == off) return false;
  return fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", text::quoteLiteral(s)));
}

// T is the bare value type: setFromText unwraps an optional before it calls this. A storage type
// without a branch of its own stops the build at the static_assert.
template <class T>
Result<T> convert(std::string_view s) {
  if constexpr (std::is_same_v<T, bool>) {
    return parseFlagText(s);
  } else if constexpr (std::is_same_v<T, Duration>) {
    return text::parseDuration(s);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::string(s);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return text::parseUint(s, 64);
  } else if constexpr (std::is_same_v<T, double>) {
    return text::parseFloat(s);
  } else {
    static_assert(std::is_same_v<T, FileMode>);
    return text::parseMode(s);
  }
}

}  // namespace

// The indices are positions in ValueVariant, where 1 and 2 are the plain and optional Duration.
// Reordering that list without changing this switch and isOptionalStorage would give options the
// wrong kind, and a type appended at index 10 would count as a mode.
Kind kindOf(std::size_t storageIndex, bool hasChoices) {
  switch (storageIndex) {
    case 0:
      return Kind::kFlag;
    case 1:
    case 2:
      return Kind::kDuration;
    case 3:
    case 4:
      return hasChoices ? Kind::kChoice : Kind::kText;
    case 5:
    case 6:
      return Kind::kCount;
    case 7:
    case 8:
      return Kind::kNumber;
    default:
      return Kind::kMode;
  }
}

bool isOptionalStorage(std::size_t storageIndex) {
  return storageIndex == 2 || storageIndex == 4 || storageIndex == 6 || storageIndex == 8;
}

std::string displayName(const OptionInfo& info) {
  if (info.shortName == 0) return fmt::format("--{}", info.longName);
  return fmt::format("-{}, --{}", info.shortName, info.longName);
}

// The assignment comes after the error check, so a failed conversion leaves the old value in
// place. For an optional Duration, "1h" is converted as a Duration and the assignment makes the
// optional present. The text is not recorded in f.given here.
Result<void> setFromText(const Field& f, std::string_view s) {
  return std::visit(
      [&](auto* p) -> Result<void> {
        using T = std::remove_cvref_t<decltype(*p)>;
        if constexpr (IsOptional<T>::value) {
          auto v = convert<typename T::value_type>(s);
          if (!v) return fail(v.error());
          *p = std::move(*v);
        } else {
          auto v = convert<T>(s);
          if (!v) return fail(v.error());
          *p = std::move(*v);
        }
        return {};
      },
      f.value);
}

// Rows are matched by address, so find needs the same OptionInfo object, not an equal copy. The
// text is copied but env stays a view, so its characters must outlive this record.
void GivenTexts::remember(const OptionInfo* info, std::string_view text, std::string_view env) {
  for (auto& [row, given] : texts_) {
    if (row == info) {
      given = GivenText{std::string(text), env};
      return;
    }
  }
  texts_.emplace_back(info, GivenText{std::string(text), env});
}

// The pointer refers into texts_, so a later remember that adds a row can invalidate it.
const GivenText* GivenTexts::find(const OptionInfo* info) const {
  for (const auto& [row, given] : texts_)
    if (row == info) return &given;
  return nullptr;
}

std::string_view valueTypeName(Kind kind) {
  switch (kind) {
    case Kind::kFlag:
      return "bool";
    case Kind::kDuration:
      return "time.Duration";
    case Kind::kCount:
      return "uint64";
    case Kind::kNumber:
      return "float64";
    case Kind::kMode:
      return "os.FileMode";
    case Kind::kText:
    case Kind::kChoice:
      break;
  }
  return "string";
}

}  // namespace crate_warden::internal
