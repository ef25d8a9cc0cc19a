// SPDX-License-Identifier: MIT
#include "internal/dump.hpp"

#include <type_traits>

#include <fmt/format.h>

namespace crate_warden::internal {
namespace {

// Renders option records as text, in a typed multi-line form and in a short one-line form. Both
// walk the fields of a ConstGroup and hand each value to renderValue, which visits the variant,
// looks through an optional and lets valueText format the value inside. dumpArgs builds on
// dumpRecord, once for the root options and once per subcommand. No state is kept and the records
// are only read.
template <class T>
std::string_view typeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, Duration>)
    return "time.Duration";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else
    return "os.FileMode";
}

// The value alone, as both renderings show it; texts carry their length in the dump only.
template <class T>
std::string valueText(const T& v, bool withLength) {
  // The branch is picked at compile time. The last one needs no test, since FileMode is the only
  // storage type left once optionals are unwrapped.
  if constexpr (std::is_same_v<T, bool>)
    return v ? "true" : "false";
  else if constexpr (std::is_same_v<T, Duration>)
    return text::formatDuration(v);
  else if constexpr (std::is_same_v<T, std::string>)
    return withLength ? fmt::format("(len={}) {}", v.size(), text::quoteLiteral(v)) : text::quoteLiteral(v);
  else if constexpr (std::is_same_v<T, uint64_t>)
    return fmt::format("{}", v);
  else if constexpr (std::is_same_v<T, double>)
    return text::formatFloat(v);
  else
    return text::formatOctal(v);
}

template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

// typed: "(uint64) 4096", "(*string)(nil)" for the dump; plain: "4096", "nil" for one-liners.
std::string renderValue(const ConstValueRef& ref, bool typed) {
  return std::visit(
      [typed](const auto* p) -> std::string {
        using S = std::remove_cvref_t<decltype(*p)>;
        using T = typename Unwrap<S>::type;
        // S and T differ only when Unwrap has removed a std::optional, so this tells "absent or
        // present" storage from plain storage.
        constexpr bool optional = !std::is_same_v<S, T>;
        std::string value;
        if constexpr (optional) {
          value = p->has_value() ? valueText(**p, typed) : std::string("nil");
        } else {
          value = valueText(*p, typed);
        }
        if (!typed) return value;
        if constexpr (optional) return fmt::format("(*{})({})", typeName<T>(), value);
        return fmt::format("({}) {}", typeName<T>(), value);
      },
      ref);
}

}  // namespace

std::string dumpRecord(const ConstGroup& g, int indent) {
  // Fields sit one blank deeper than the closing brace: with indent 1 they start after two blanks
  // and the brace after one.
  std::string pad(static_cast<std::size_t>(indent) + 1, ' ');
  std::string out = fmt::format("(internal.{}) {{\n", g.typeName);
  for (std::size_t i = 0; i < g.fields.size(); ++i) {
    out += fmt::format("{}{}: {}{}\n", pad, g.fields[i].info->field, renderValue(g.fields[i].value, true),
                       i + 1 < g.fields.size() ? "," : "");
  }
  out += std::string(static_cast<std::size_t>(indent), ' ') + "}";
  return out;
}

std::string dumpArgs(Subcommands commands, const Args& args) {
  std::string out = "(internal.Args) {\n";
  // The cast selects Table<Common>. Passing args itself would ask for a Table<Args>, which is not
  // defined.
  out += " Common: " + dumpRecord(fieldsOf(static_cast<const Common&>(args)), 1);
  // Each group brings the comma and line feed that separate it from the one before, so the last
  // group has no comma after it.
  for (const auto& s : commands)
    out += fmt::format(",\n {}: {}", s.argsField, dumpRecord(s.constGroup(args), 1));
  out += "\n}";
  return out;
}

std::string goSyntax(const ConstGroup& g) {
  std::vector<std::string> parts;
  for (const auto& f : g.fields)
    parts.push_back(fmt::format("{}:{}", f.info->field, renderValue(f.value, false)));
  // Doubled braces are literal ones in fmt, so the format ends as one brace, the joined fields and
  // one brace.
  return fmt::format("internal.{}{{{}}}", g.typeName, fmt::join(parts, ", "));
}

}  // namespace crate_warden::internal
