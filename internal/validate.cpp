// SPDX-License-Identifier: MIT
#include "internal/validate.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "lib/logging/diagnostic.hpp"
#include "lib/logging/status_line.hpp"
#include "lib/paths/name_pattern.hpp"
#include "lib/sysinfo/users.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::internal {
namespace {

// A rule list naming an unknown rule or carrying an unreadable parameter is a fault in an
// option table, not in the user's input.
[[noreturn]] void tableFault(std::string_view what) {
  logging::beforeStandardWrite();
  // The text is a string_view without a guaranteed terminator, so its length is passed along.
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(what.size()), what.data());
  // Callers rely on this not returning: parameterOf and the ltfield rule dereference their result
  // right after the check that leads here.
  std::abort();
}

// Tells optional fields from plain ones at compile time, so one visitor can serve both kinds.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The stored value of a field: nullptr-like absent for an empty optional.
bool isAbsent(const ConstField& f) {
  return std::visit(
      [](const auto* p) {
        // A plain field has no absent state, so even "" or 0 in it counts as present.
        if constexpr (IsOptional<std::remove_cvref_t<decltype(*p)>>::value)
          return !p->has_value();
        else
          return false;
      },
      f.value);
}

// Calls fn with the value itself, looking through an optional. The field must not be absent,
// because the optional is dereferenced without a check; test isAbsent first. fn must return the
// same type for every field type, as std::visit requires.
template <class F>
auto withValue(const ConstField& f, F&& fn) {
  return std::visit(
      [&](const auto* p) {
        if constexpr (IsOptional<std::remove_cvref_t<decltype(*p)>>::value)
          return fn(**p);
        else
          return fn(*p);
      },
      f.value);
}

// Gives the text of a string field and nullopt for any other type. The text rules turn that
// nullopt into a failed check.
std::optional<std::string> textOf(const ConstField& f) {
  return withValue(f, [](const auto& v) -> std::optional<std::string> {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::string>)
      return v;
    else
      return std::nullopt;
  });
}

// Numbers compare as long double, which holds every 64-bit integer exactly; texts by length.
long double numberOf(const ConstField& f) {
  return withValue(f, [](const auto& v) -> long double {
    using T = std::remove_cvref_t<decltype(v)>;
    // A duration becomes its tick count, matching parameterOf, which reads the parameter of such a
    // field as a duration too. A text becomes its size in bytes, so gt=3 on a text asks for at
    // least four bytes.
    if constexpr (std::is_same_v<T, Duration>)
      return static_cast<long double>(v.count());
    else if constexpr (std::is_same_v<T, std::string>)
      return static_cast<long double>(v.size());
    else
      return static_cast<long double>(v);
  });
}

// The zero of a type is "" for text, no ticks for a duration and the default value otherwise. The
// field must be present, as for withValue.
bool isZero(const ConstField& f) {
  return withValue(f, [](const auto& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::string>)
      return v.empty();
    else if constexpr (std::is_same_v<T, Duration>)
      return v.count() == 0;
    else
      return v == T{};
  });
}

// Reads a rule's parameter in the form the field's kind calls for. An unreadable one ends the
// program through tableFault rather than failing the field.
long double parameterOf(const ConstField& f, std::string_view param) {
  if (f.kind() == Kind::kDuration) {
    auto d = text::parseDuration(param);
    if (!d) tableFault(fmt::format("bad duration parameter '{}' for field {}", param, f.info->field));
    return static_cast<long double>(d->count());
  }
  auto n = text::parseFloat(param);
  if (!n) tableFault(fmt::format("bad number parameter '{}' for field {}", param, f.info->field));
  return *n;
}

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

bool endsWithSlash(std::string_view s) { return !s.empty() && s.back() == '/'; }

// stat following links; a text with a NUL byte cannot name a path and counts as EINVAL.
int statPath(const std::string& path, struct stat& st) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// The path must exist after following links, and anything but a directory will do.
bool checkFile(const std::string& path) {
  struct stat st {};
  return statPath(path, st) == 0 && !S_ISDIR(st.st_mode);
}

// Accepts an existing directory with or without a final slash. For a path that does not exist the
// slash decides: "/data/new/" passes and "/data/new" fails.
bool checkDirPath(const std::string& path) {
  struct stat st {};
  int err = statPath(path, st);
  if (err == 0 && S_ISDIR(st.st_mode)) return true;
  // Comes after the stat, so an existing directory whose name is all spaces still passes.
  if (blank(path)) return false;
  if (err == 0) return endsWithSlash(path);
  if (err == EINVAL) return false;
  return endsWithSlash(path);
}

// The counterpart for files: an existing path must not be a directory, and a missing one passes
// unless it is blank or ends with a slash. The parent directory is not checked.
bool checkFilePath(const std::string& path) {
  struct stat st {};
  int err = statPath(path, st);
  if (err == 0) return !S_ISDIR(st.st_mode);
  if (blank(path) || endsWithSlash(path) || err == EINVAL) return false;
  return true;
}

// Finds a field by the same name the error messages quote. The pointer refers into g and is valid
// as long as its fields are.
const ConstField* findField(const ConstGroup& g, std::string_view name) {
  for (const auto& f : g.fields)
    if (f.info->field == name) return &f;
  return nullptr;
}

// The standard rules; nullopt when name is none of them.
std::optional<bool> standardRule(const ConstGroup& g, const ConstField& f, std::string_view name,
                                 std::string_view param) {
  // The absence test must come first, because isZero dereferences the value.
  if (name == "required") return !isAbsent(f) && !isZero(f);
  if (name == "gt") return numberOf(f) > parameterOf(f, param);
  if (name == "ltfield") {
    const ConstField* other = findField(g, param);
    if (other == nullptr) tableFault(fmt::format("ltfield names unknown field '{}'", param));
    // Struct has checked that f is present but not the other field, so that is tested here. An
    // absent other field makes the rule fail.
    return !isAbsent(*other) && numberOf(f) < numberOf(*other);
  }
  if (name == "oneof") {
    auto t = textOf(f);
    if (!t) return false;
    std::size_t start = 0;
    while (start <= param.size()) {
      // min turns "not found" into the end of the text, so the last word is compared too. For "rbd
      // cephfs s3" the words start at 0, 4 and 11; start then becomes 14, past the size of 13, and
      // the loop ends.
      std::size_t end = std::min(param.find(' ', start), param.size());
      if (param.substr(start, end - start) == *t) return true;
      start = end + 1;
    }
    return false;
  }
  if (name == "file" || name == "dirpath" || name == "filepath") {
    auto t = textOf(f);
    if (!t) return false;
    if (name == "file") return checkFile(*t);
    return name == "dirpath" ? checkDirPath(*t) : checkFilePath(*t);
  }
  return std::nullopt;
}

// Keep this list in step with standardRule. A name handled there but missing here could be
// registered, yet Struct would not reach the registered function, since it asks standardRule
// first.
bool isStandardRule(std::string_view name) {
  for (std::string_view n :
       {"required", "gt", "ltfield", "oneof", "file", "dirpath", "filepath", "omitempty", "omitnil"})
    if (n == name) return true;
  return false;
}

// Returns at least one part, so callers may use front() without a check: "" gives one empty part,
// and "a," gives "a" and "". The parts point into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

// Adds a rule under a new name. An empty name, an empty function or a name already taken is
// reported as a failure, and the existing rule stays in place.
Result<void> Validator::RegisterValidation(std::string_view name, RuleFunc fn) {
  if (name.empty()) return fail("function Key cannot be empty");
  if (fn == nullptr) return fail("function cannot be empty");
  if (isStandardRule(name) || custom_.contains(name))
    return fail(fmt::format("rule '{}' already exists", name));
  custom_.emplace(std::string(name), std::move(fn));
  return {};
}

// Checks each field that has rules, working through its comma-separated list from left to right. A
// field stops at its first failed rule, but the other fields are still checked, so one run reports
// every bad field.
Result<void> Validator::Struct(const ConstGroup& g) const {
  std::vector<std::string> errors;
  for (const auto& f : g.fields) {
    if (f.info->rules.empty()) continue;
    auto rules = split(f.info->rules, ',');
    std::size_t first = 0;
    std::optional<std::string_view> failed;
    // The omit words work in first place only. Further along the list standardRule does not know
    // them and RegisterValidation refuses their names, so they would end in tableFault.
    if (rules.front() == "omitempty" || rules.front() == "omitnil") {
      if (isAbsent(f)) continue;
      // omitempty skips a plain field holding zero, but an optional that is present was given on
      // purpose and is checked even if it is zero or "".
      if (rules.front() == "omitempty" && !f.isOptional() && isZero(f)) continue;
      first = 1;
    } else if (isAbsent(f)) {
      // An absent value cannot be handed to the rules, so the first rule is recorded as failed
      // without running it: "gt=0" is reported as "gt". The loop below is then skipped.
      failed = split(rules.front(), '=').front();
    }
    for (std::size_t i = first; !failed && i < rules.size(); ++i) {
      // Only the first = separates name and parameter, so a parameter may contain another one.
      // Without any, eq is npos and substr takes the whole rule as the name.
      auto eq = rules[i].find('=');
      std::string_view name = rules[i].substr(0, eq);
      std::string_view param = eq == std::string_view::npos ? "" : rules[i].substr(eq + 1);
      bool ok;
      // The condition tests whether the rule was known, not whether it held; a standard rule that
      // failed still enters this branch.
      if (auto builtin = standardRule(g, f, name, param)) {
        ok = *builtin;
      } else if (auto it = custom_.find(name); it != custom_.end()) {
        ok = it->second(f, param);
      } else {
        tableFault(fmt::format("unknown validation rule '{}' on field {}", name, f.info->field));
      }
      if (!ok) failed = name;
    }
    if (failed) {
      errors.push_back(fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag",
                                   g.typeName, f.info->field, f.info->field, *failed));
    }
  }
  if (errors.empty()) return {};
  // One error per field, one per line: the result line writes them as it writes collected ones.
  std::string text = fmt::format("{}", fmt::join(errors, "\n"));
  return fail(Error::collected(std::move(text), std::move(errors)));
}

bool ValidateRegex(const ConstField& f, std::string_view) {
  auto t = textOf(f);
  if (!t) return false;
  // Compiled as the operations compile it, so what passes here compiles there.
  RE2 re(*t, paths::namePatternOptions());
  if (re.ok()) return true;
  // The error from Struct names just the field and the rule, so the reason for the refusal is
  // written here.
  logging::diagnosticLine(
      fmt::format("ValidateRegex: failed to compile regex pattern '{}': {}", *t, re.error()));
  return false;
}

namespace {

// Looks the field's text up in an account database; on a miss writes the rule's diagnostic
// line ("ValidateUsername: failed to find user 'x': user: unknown user x"), naming the call
// when the lookup itself failed ("... 'x': getpwnam x: CAUSE").
template <typename Lookup>
bool knownName(const ConstField& f, Lookup lookup, std::string_view rule, std::string_view kind,
               std::string_view call) {
  auto t = textOf(f);
  if (!t) return false;
  auto found = lookup(*t);
  if (found) return true;
  const Error& e = found.error();
  std::string why = sysinfo::isUnknown(e) ? e.text() : sysError(call, *t, errnoOf(e)).text();
  logging::diagnosticLine(fmt::format("{}: failed to find {} '{}': {}", rule, kind, *t, why));
  return false;
}

}  // namespace

bool ValidateUsername(const ConstField& f, std::string_view) {
  return knownName(f, sysinfo::lookupUser, "ValidateUsername", "user", "getpwnam");
}

bool ValidateGroupname(const ConstField& f, std::string_view) {
  return knownName(f, sysinfo::lookupGroup, "ValidateGroupname", "group", "getgrnam");
}

namespace {

// Checks for digits from 0 to highest: '7' for octal, '9' for decimal. An empty text gives false,
// which lets refuseWideMode call front() after it.
bool allDigits(std::string_view s, char highest) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > highest) return false;
  return true;
}

// Tells the administrator why a mode was refused, quoting the value as written: "660" is
// decimal, the mode 0o1224, which would set --w--w-r-- and a dropped high bit on every file.
void refuseWideMode(const ConstField& f, FileMode mode) {
  std::string given = fmt::format("{}", mode);  // a record filled without the parser
  std::string from;
  if (const GivenText* g = f.given != nullptr ? f.given->find(f.info) : nullptr) {
    // The recorded text is quoted only if it parses to the mode being refused; otherwise the
    // number itself is shown, so the message cannot blame a text that did not produce the value.
    if (auto parsed = text::parseMode(g->text); parsed && *parsed == mode) {
      given = g->text;
      if (!g->env.empty()) from = fmt::format(" (from {})", g->env);
    }
  }
  const bool decimal = allDigits(given, '9') && given.front() != '0';
  // Up to three octal digits written as decimal are most likely a mode lacking its 0, so "660"
  // yields the example "0660". Others, such as "1777" or "689", get the fixed example.
  const std::string example = decimal && given.size() <= 3 && allDigits(given, '7') ? "0" + given : "0660";
  logging::diagnosticLine(fmt::format(
      "ValidateMode: --{} {}{} is the mode {}, which has bits beyond 0o777; {}write the mode in octal with "
      "a leading 0, as in {}",
      f.info->longName, given, from, text::formatOctal(mode),
      decimal ? "a number without a leading 0 is decimal: " : "", example));
}

}  // namespace

bool ValidateMode(const ConstField& f, std::string_view param) {
  // Needed before withValue, which would otherwise dereference an empty optional if this is called
  // without going through Struct.
  if (isAbsent(f)) return false;
  std::optional<uint64_t> value = withValue(f, [](const auto& v) -> std::optional<uint64_t> {
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, FileMode>)
      return v;
    else
      return std::nullopt;
  });
  // Other field types and numbers above 32 bits are refused before the cast to FileMode below.
  if (!value || *value > 0xFFFFFFFFull) return false;
  bool strict = false, notype = false, noextperms = false, perm = false;
  // The words are separated by dots because commas already separate rules. Their order does not
  // matter, and unknown words are ignored.
  for (auto word : split(param, '.')) {
    strict = strict || word == "strict";
    notype = notype || word == "notype";
    noextperms = noextperms || word == "noextperms";
    perm = perm || word == "perm";
  }
  // Without strict the other words have no effect.
  if (!strict) return true;
  auto mode = static_cast<FileMode>(*value);
  // 0640 has no bits outside 0777 and passes; decimal 660 is 0o1224 and leaves 0o1000, so it is
  // refused with an explanation. The two tests below refuse without one.
  if (perm && (mode & ~FileMode{0777}) != 0) {
    refuseWideMode(f, mode);
    return false;
  }
  if (notype && (mode & text::kModeType) != 0) return false;
  if (noextperms && (mode & (text::kModeSetuid | text::kModeSetgid | text::kModeSticky)) != 0) return false;
  return true;
}

namespace {
// A size in bytes as parseSize reads it.
bool ValidateSize(const ConstField& f, std::string_view) {
  auto t = textOf(f);
  return t && text::parseSize(*t).has_value();
}
}  // namespace

const Validator& validator() {
  // Built once, on the first call, and shared as a constant afterwards. Initialising a
  // function-local static is thread-safe in C++, so callers need no lock.
  static const Validator instance = [] {
    Validator v;
    const std::pair<std::string_view, RuleFunc> rules[] = {
        {"regexp", ValidateRegex},    {"regex", ValidateRegex}, {"usrnm", ValidateUsername},
        {"grpnm", ValidateGroupname}, {"fsmode", ValidateMode},  {"bytesize", ValidateSize},
    };
    for (const auto& [name, fn] : rules) {
      // A name that is listed twice or belongs to a standard rule is caught here, on first use,
      // before any field is checked.
      if (auto r = v.RegisterValidation(name, fn); !r)
        logging::fatalStop(fmt::format("validator '{}' registration error: {}", name, r.error().text()));
    }
    return v;
  }();
  return instance;
}

}  // namespace crate_warden::internal
