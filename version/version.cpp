// SPDX-License-Identifier: MIT
#include "version/version.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/text/text.hpp"
#include "version/semver.hpp"

namespace crate_warden::version {

// Turns the build's stamped texts into a version record and prints it. Version copies the texts,
// parses the commit count and build time, and joins the short text; when that is a valid semantic
// version, its canonical form supplies the three numbers and a remembered parse error is dropped.
// Detail and Meta only format the finished record, Detail ending with Meta's lines. Ver is shared
// by the whole process and stays undefined until a built record is assigned to it.
BuildInfo Ver;

namespace {

// Isolates the patch number from the third dot-separated field of a canonical version,
// where a pre-release part may follow it ("0-rc").
const char* const patchReIsolated = "^([0-9]+)(?:[-+](.*)?)?$";

// Empty text is blank too, so Version skips a missing count or time instead of reporting a syntax
// error. The unsigned char keeps isspace defined for bytes above 127.
bool isBlank(std::string_view s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

enum class ParseOutcome { kOk, kSyntax, kRange };

// Decimal digits only: no sign, no base prefix, no surrounding blanks.
ParseOutcome parseDigits(std::string_view s, uint64_t& v) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return ParseOutcome::kSyntax;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Checked before the range because from_chars moves past all the digits even on overflow:
  // "18446744073709551616" is a range error, but with an "x" behind it a syntax error.
  if (ptr != s.data() + s.size()) return ParseOutcome::kSyntax;
  return ec == std::errc::result_out_of_range ? ParseOutcome::kRange : ParseOutcome::kOk;
}

// The caller passes the input as given, sign included, so the message quotes "-1x" and not "1x".
Error numError(std::string_view func, std::string_view s, ParseOutcome outcome) {
  return Error(fmt::format("strconv.{}: parsing \"{}\": {}", func, s,
                           outcome == ParseOutcome::kRange ? "value out of range" : "invalid syntax"));
}

// "010" is ten; "0x10", "-1", "+1" and " 3" are errors.
Result<uint64_t> parseDecimalUint(std::string_view s) {
  uint64_t v = 0;
  ParseOutcome outcome = parseDigits(s, v);
  if (outcome != ParseOutcome::kOk) return fail(numError("ParseUint", s, outcome));
  return v;
}

// Decimal with an optional sign: "-5", "+5".
Result<int64_t> parseDecimalInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  ParseOutcome outcome = parseDigits(digits, magnitude);
  constexpr uint64_t kMaxPositive = uint64_t{INT64_MAX};
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign and
  // out of range without one.
  if (outcome == ParseOutcome::kOk && magnitude > kMaxPositive + (negative ? 1 : 0)) {
    outcome = ParseOutcome::kRange;
  }
  if (outcome != ParseOutcome::kOk) return fail(numError("ParseInt", s, outcome));
  // Negating in unsigned arithmetic wraps instead of overflowing, so even the smallest int64_t
  // works: magnitude 5 becomes 2^64 - 5, which converts to -5.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// A number field of a canonical version; one that does not parse leaves 0.
uint64_t numberOr0(std::string_view s) { return parseDecimalUint(s).value_or(0); }

// The views point into s, whose text must outlive them. There is at least one field, even for "":
// "v2.0.0-rc.1" gives "v2", "0", "0-rc" and "1".
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

Result<BuildInfo> Version(const BuildValues& values) {
  BuildInfo b;
  // Keeps the texts as given, so raw() still shows a count or time that does not parse.
  b.raw_ = {
      {"sourceControl", values.sourceControl},
      {"tag", values.version},
      {"hash", values.commitHash},
      {"shortHash", values.commitShort},
      {"postTagCommits", values.numCommitsAfterTag},
      {"dirty", values.isDirty},
      {"time", values.buildTime},
      {"user", values.buildUser},
      {"sudoUser", values.buildSudoUser},
      {"host", values.buildHost},
  };
  b.TagVersion = values.version;
  b.CommitHash = values.commitHash;
  b.CommitId = values.commitShort;
  b.BuildUser = values.buildUser;
  b.RealBuildUser = values.buildSudoUser;
  b.BuildHost = values.buildHost;
  b.SourceControl = values.sourceControl;

  // Only the last numeric parse decides the error: a good build time clears a bad count.
  std::optional<Error> remembered;
  if (!isBlank(values.numCommitsAfterTag)) {
    auto n = parseDecimalUint(values.numCommitsAfterTag);
    if (n) {
      b.PostTagCommits = *n;
    } else {
      remembered = n.error();
    }
  }
  if (!isBlank(values.buildTime)) {
    auto t = parseDecimalInt(values.buildTime);
    // Dropped before the result is looked at, so a time that is present replaces the count's error
    // whether it parses or not.
    remembered.reset();
    if (t) {
      b.BuildTime = std::chrono::sys_seconds{std::chrono::seconds{*t}};
    } else {
      remembered = t.error();
    }
  }

  // Only "1" marks a dirty build; "true", "yes" and the like count as clean.
  b.Dirty = lower(values.isDirty) == "1";

  std::string s = b.TagVersion.empty() ? b.SourceControl : b.TagVersion;
  // Without a tag the full hash follows the source control name, as in "git-<hash>"; with a tag
  // the short hash is added, and only when commits follow the tag.
  if (b.TagVersion.empty()) {
    b.Pre = b.CommitHash;
    s += "-" + b.Pre;
  } else if (b.PostTagCommits > 0) {
    b.Pre = b.CommitId;
    s += "-" + b.Pre;
  }
  // A dirty build right on its tag still writes its count: "v3.1.0+0.dirty".
  if (b.PostTagCommits > 0 || b.Dirty) {
    b.Build = fmt::format("{}{}", b.PostTagCommits, b.Dirty ? ".dirty" : "");
    s += "+" + b.Build;
  }
  b.short_ = s;

  // Validity guarantees the fields indexed below: canonical has at least three and majorMinor two.
  // "v2.5-abc1234+2" gives "v2.5.0-abc1234" and "v2.5".
  if (semver::isValid(b.short_)) {
    std::string canon = semver::canonical(b.short_);
    std::string mm = semver::majorMinor(b.short_);
    // canon and mm are named variables because the split views refer to their text.
    std::vector<std::string_view> fields = splitDots(canon);
    std::vector<std::string_view> mmFields = splitDots(mm);
    b.Major = numberOr0(fields[0].substr(1));
    b.Minor = numberOr0(mmFields[1]);
    static const RE2 patchRe(patchReIsolated);
    std::string patch;
    // A pre-release part can cling to the third field: "0-rc" gives patch 0.
    if (RE2::FullMatch(fields[2], patchRe, &patch)) b.Patch = numberOr0(patch);
    // With a valid version a bad count or time is no failure; the field just keeps its default.
    remembered.reset();
  }

  b.isDefined_ = true;
  if (remembered) return fail(*remembered);
  return b;
}

Result<BuildInfo> Version() { return Version(currentBuildValues()); }

std::string BuildInfo::Detail() const {
  std::string out = fmt::format("{}\n\n====\nSource Control: {}\n", short_, SourceControl);
  if (TagVersion.empty()) {
    out += fmt::format("Version: (Unversioned)\nCommit Hash: {}\n", CommitHash);
  } else if (PostTagCommits > 0) {
    out += fmt::format("Version Base: {}\nCommit Hash: {}\n", TagVersion, CommitHash);
  } else {
    out += fmt::format("Version: {}\n", TagVersion);
  }
  // Without a tag the line names the short hash instead.
  out +=
      fmt::format("# of Commits Since {}: {}\n", TagVersion.empty() ? CommitId : TagVersion, PostTagCommits);
  out += Dirty ? "Uncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"
               : "Uncommitted/Unstaged Changes: no (clean build)\n";
  // Depends on the tag being set, not on its validity, so a tag such as "release-1" shows three
  // zeros.
  if (!TagVersion.empty()) {
    out += fmt::format("====\nMajor: {}\nMinor: {}\nPatch: {}\n", Major, Minor, Patch);
  }
  out += "====\n";
  out += Meta();
  return out;
}

std::string BuildInfo::Meta() const {
  std::string out;
  // Two user lines appear only when the elevating user is known and differs; root elevated from
  // root gives one.
  if (!RealBuildUser.empty() && RealBuildUser != BuildUser) {
    out = fmt::format("Real Build User: {}\nSudo Build User: {}\n", RealBuildUser, BuildUser);
  } else {
    out = fmt::format("Build User: {}\n", BuildUser);
  }
  const text::Time buildTime{.sec = BuildTime.time_since_epoch().count()};
  out += fmt::format("Build Time: {}\nBuild Host: {}\n", text::formatTimeUtc(buildTime), BuildHost);
  return out;
}

}  // namespace crate_warden::version
