// SPDX-License-Identifier: MIT
#include "internal/parser.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "internal/help.hpp"

namespace crate_warden::internal {
namespace {

// A prefix longer than s is simply no match: substr cuts its count to what is there, so no length
// test is needed first.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A next word that would be taken for an option: "-x…" or "--x…" (but not "---…", "-", "--").
bool looksLikeOption(std::string_view w) {
  // The second test asks for a third character, so "--" itself is no option here, and takeNextWord
  // has to refuse it separately.
  if (w.size() >= 2 && w[0] == '-' && w[1] != '-') return true;
  return w.size() >= 3 && w[0] == '-' && w[1] == '-' && w[2] != '-';
}

// Negative numbers stay possible for the kinds that can be negative in text.
bool negativeNumberAllowed(const Field& f, std::string_view w) {
  // With it "-a -5m" gives a duration option the text "-5m" instead of an error about an option
  // "-5m". A digit must follow the dash directly. The cast matters, as std::isdigit is undefined
  // for a negative char.
  auto k = f.kind();
  return (k == Kind::kDuration || k == Kind::kNumber) && w.size() >= 2 && w[0] == '-' &&
         std::isdigit(static_cast<unsigned char>(w[1]));
}

// Primary names only: aliases are never listed or suggested.
std::vector<std::string_view> sortedCommandNames(Subcommands commands) {
  // The views point into the table's own names and are valid as long as those are.
  std::vector<std::string_view> names;
  for (const auto& s : commands) names.push_back(s.name);
  std::ranges::sort(names);
  return names;
}

// One parse of one command line. readWords writes the options it meets straight into args_ and
// notes them in given_; fillUnset then fills the others from the environment and the defaults, and
// missingRequired reports what no source supplied. Steps that can fail return a ParseResult to
// stop with, or nullopt to go on.
class Parser {
 public:
  Parser(const std::vector<std::string>& words, Args& args, Subcommands commands,
         const ParserSettings& settings)
      : words_(words),
        args_(args),
        commands_(commands),
        settings_(settings),
        root_(fieldsOf(static_cast<Common&>(args))) {
    // The help option belongs to no record, so its field is bound to a member here. Setting it
    // like any other flag is what ends the loop in readWords.
    helpField_ = Field{&helpOption(), &helpRequested_};
  }

  // The order counts. Help is answered before the environment is read, so a bad variable cannot
  // block it. Required options are checked after the filling, since a variable or a default
  // satisfies them too, and a missing one is reported ahead of a missing command.
  ParseResult run() {
    if (auto failed = readWords()) return *failed;
    if (helpRequested_)
      return {ParseStatus::Help, helpText(commands_, command_, settings_.programName, settings_.width),
              command_};
    if (auto failed = fillUnset()) return *failed;
    if (auto missing = missingRequired()) return *missing;
    if (command_ == nullptr) return {ParseStatus::NoCommand, noCommandMessage(), nullptr};
    return {ParseStatus::Ok, "", command_};
  }

 private:
  std::string noCommandMessage() const {
    return "Please specify one command of: " + joinOr(sortedCommandNames(commands_));
  }

  // command_ is the subcommand recognised so far, null when the failure comes before its word.
  ParseResult failure(std::string message) const {
    return {ParseStatus::Failed, std::move(message), command_};
  }

  // The table in force: the subcommand's options shadow the root's, then the help option.
  const Field* find(auto matches) const {
    // sub_ is empty until the subcommand's word is read, so position decides the meaning: in "-c
    // /x cksum -c /y" the first -c is the root's chroot and the second is cksum's config.
    for (const auto& f : sub_.fields)
      if (matches(*f.info)) return &f;
    for (const auto& f : root_.fields)
      if (matches(*f.info)) return &f;
    return matches(*helpField_.info) ? &helpField_ : nullptr;
  }
  const Field* findShort(char c) const {
    return find([c](const OptionInfo& i) { return i.shortName == c; });
  }
  const Field* findLong(std::string_view name) const {
    return find([name](const OptionInfo& i) { return i.longName == name; });
  }

  std::optional<ParseResult> readWords() {
    // takeNextWord also moves pos_, past the value it consumes, so the loop never sees that value
    // as a word of its own.
    for (pos_ = 0; pos_ < words_.size() && !helpRequested_; ++pos_) {
      std::string_view w = words_[pos_];
      std::optional<ParseResult> failed;
      if (w == "--") {
        // The rest are plain words, and no subcommand takes one.
        if (command_ == nullptr || pos_ + 1 == words_.size()) return std::nullopt;
        return failure(unexpectedArgumentMessage(words_[pos_ + 1]));
      }
      if (w.size() > 2 && startsWith(w, "--") && w[2] != '-') {
        failed = readLong(w.substr(2));
      } else if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
        failed = readShorts(w.substr(1));
      } else if (command_ == nullptr) {
        command_ = findIn(commands_, w);
        if (command_ == nullptr) {
          failed = failure(unknownCommandMessage(commands_, w));
        } else {
          // From here on find looks in this group first. Its fields refer to args_, so values land
          // directly in the caller's record.
          sub_ = command_->group(args_);
        }
      } else {
        // No subcommand takes a word of its own: one that is neither an option nor an
        // option's value would otherwise be dropped, and the run would do what it did not say
        // (cull --age 30d /srv/other/tree culling the default root).
        failed = failure(unexpectedArgumentMessage(w));
      }
      if (failed) {
        // Help is honoured wherever it stands, even behind a word the parser refused.
        if (!helpFollows(pos_ + 1)) return failed;
        helpRequested_ = true;
      }
    }
    return std::nullopt;
  }

  // Compares whole words, so a "-dh" further on does not count.
  bool helpFollows(std::size_t from) const {
    for (std::size_t i = from; i < words_.size() && words_[i] != "--"; ++i)
      if (words_[i] == "-h" || words_[i] == "--help") return true;
    return false;
  }

  std::optional<ParseResult> readLong(std::string_view body) {
    // Only the first '=' splits: "--pattern=a=b" has the value "a=b". Without one, substr takes
    // the whole body as the name.
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const Field* f = findLong(name);
    if (f == nullptr) return failure(fmt::format("unknown flag `{}'", name));
    if (eq != std::string_view::npos) return setValue(*f, body.substr(eq + 1));
    return f->takesValue() ? takeNextWord(*f) : setValue(*f, std::nullopt);
  }

  // body is the word without its dash: "kn", "a90m", "a=90m", "kw".
  std::optional<ParseResult> readShorts(std::string_view body) {
    for (std::size_t j = 0; j < body.size(); ++j) {
      const Field* f = findShort(body[j]);
      if (f == nullptr) return failure(fmt::format("unknown flag `{}'", body[j]));
      bool last = j + 1 == body.size();
      // "a=90m" gives "90m". Behind the first letter this branch is for flags only, which setValue
      // then refuses: "kn=1" fails on n.
      if (!last && body[j + 1] == '=' && (j == 0 || !f->takesValue()))
        return setValue(*f, body.substr(j + 2));
      if (f->takesValue()) {
        if (last) return takeNextWord(*f);
        // A value can be attached to the first letter only: "a90m" gives "90m", while "kw8" is
        // refused below. "kw" is fine, as w is last and takes the next word.
        if (j == 0) return setValue(*f, body.substr(1));
        return failure(fmt::format("expected argument for flag `{}'", displayName(*f->info)));
      }
      if (auto failed = setValue(*f, std::nullopt)) return failed;
    }
    return std::nullopt;
  }

  std::optional<ParseResult> takeNextWord(const Field& f) {
    std::string name = displayName(*f.info);
    if (pos_ + 1 >= words_.size()) return failure(fmt::format("expected argument for flag `{}'", name));
    std::string_view next = words_[pos_ + 1];
    if (next == "--")
      return failure(fmt::format("expected argument for flag `{}', but got double dash `--'", name));
    if (looksLikeOption(next) && !negativeNumberAllowed(f, next))
      return failure(fmt::format("expected argument for flag `{}', but got option `{}'", name, next));
    // Moved only once the word is accepted. In "--age --help" the value is refused with pos_ still
    // on --age, so readWords finds --help behind it and answers with the help.
    ++pos_;
    return setValue(f, next);
  }

  // A command-line value: flags take none; a value in double quotes is a literal.
  std::optional<ParseResult> setValue(const Field& f, std::optional<std::string_view> value) {
    // Callers pass nullopt only for a flag; an option that takes a value must come with one, as it
    // is dereferenced below.
    if (!f.takesValue()) {
      if (value) return failure(fmt::format("bool flag `{}' cannot have an argument", displayName(*f.info)));
      *std::get<bool*>(f.value) = true;
      given_.insert(f.info);
      return std::nullopt;
    }
    std::string literal(*value);
    // Done here and not in convert, so quotes in a variable or a default are kept as they are.
    if (startsWith(literal, "\"")) {
      auto unquoted = text::unquoteLiteral(literal);
      if (!unquoted) return conversionFailure(f, unquoted.error());
      literal = std::move(*unquoted);
    }
    if (auto failed = convert(f, literal)) return failed;
    given_.insert(f.info);
    return std::nullopt;
  }

  // Converts value into f and remembers it among the given texts of f's record. env: the
  // environment variable the value came from, "" for the command line and defaults.
  std::optional<ParseResult> convert(const Field& f, std::string_view value, std::string_view env = "") {
    // The text must equal a choice exactly, whichever source it came from, and is checked before
    // the field is touched.
    const auto& choices = f.info->choices;
    if (!choices.empty() && std::ranges::find(choices, value) == choices.end()) {
      return failure(fmt::format("Invalid value `{}' for option `{}'. Allowed values are: {}", value,
                                 displayName(*f.info), joinOr(choices)));
    }
    if (auto r = setFromText(f, value); !r) return conversionFailure(f, r.error());
    if (f.given != nullptr) f.given->remember(f.info, value, env);
    return std::nullopt;
  }

  ParseResult conversionFailure(const Field& f, const Error& e) const {
    return failure(fmt::format("invalid argument for flag `{}' (expected {}): {}", displayName(*f.info),
                               valueTypeName(f.kind()), e.text()));
  }

  // Environment first (even when set to ""), then the default, for every group of Args.
  std::optional<ParseResult> fillUnset() {
    std::vector<Group> groups{root_};
    // Groups of subcommands that were not chosen are filled too, so a malformed variable for one
    // of them fails the run.
    for (const auto& s : commands_) groups.push_back(s.group(args_));
    for (const auto& g : groups) {
      for (const auto& f : g.fields) {
        if (given_.contains(f.info)) continue;
        std::optional<std::string> value;
        std::string_view from;
        if (!f.info->env.empty()) value = settings_.env(f.info->env);
        if (value) from = f.info->env;
        if (!value && f.info->def) value = std::string(*f.info->def);
        if (!value) continue;
        if (auto failed = convert(f, *value, from)) return failed;
        // Counts as given from now on, so a required option with a default, such as cksum's
        // config, is not reported missing.
        given_.insert(f.info);
      }
    }
    return std::nullopt;
  }

  std::optional<ParseResult> missingRequired() const {
    std::vector<std::string> missing;
    std::vector<Group> groups{root_};
    if (command_ != nullptr) groups.push_back(sub_);
    for (const auto& g : groups)
      for (const auto& f : g.fields)
        if (f.info->required && !given_.contains(f.info)) missing.push_back(displayName(*f.info));
    if (missing.empty()) return std::nullopt;
    std::string msg = missingRequiredMessage(std::move(missing));
    return ParseResult{ParseStatus::RequiredMissing, std::move(msg), command_};
  }

  const std::vector<std::string>& words_;
  Args& args_;
  Subcommands commands_;
  const ParserSettings& settings_;
  Group root_;
  Group sub_;
  const Subcommand* command_ = nullptr;
  bool helpRequested_ = false;
  Field helpField_{};
  // Keyed by the row's address, not its name: several groups have a "workers" option, and each is
  // tracked separately.
  std::set<const OptionInfo*> given_;
  std::size_t pos_ = 0;
};

}  // namespace

EnvLookup processEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a view does not promise. Null means unset; a
    // variable set to "" comes back as an empty string, which keeps the default from applying.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// The result's command points into the table behind commands, which must outlive it.
ParseResult parseArgs(const std::vector<std::string>& words, Args& args, Subcommands commands,
                      const ParserSettings& settings) {
  return Parser(words, args, commands, settings).run();
}

// Needs at least one name. Three give "the required flags a, b and c were not specified".
std::string missingRequiredMessage(std::vector<std::string> names) {
  std::ranges::sort(names);
  if (names.size() == 1) return fmt::format("the required flag {} was not specified", names.front());
  std::string last = names.back();
  names.pop_back();
  return fmt::format("the required flags {} and {} were not specified", fmt::join(names, ", "), last);
}

std::string unexpectedArgumentMessage(std::string_view word) {
  return fmt::format("unexpected argument `{}'", word);
}

// Edit distance with a single row kept: before pass i, row[j] is the distance from the first i-1
// characters of a to the first j of b. diag saves the upper-left value that the pass overwrites.
// "cul" to "cull" gives 1.
std::size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string unknownCommandMessage(Subcommands commands, std::string_view word) {
  auto names = sortedCommandNames(commands);
  std::string_view best;
  std::size_t bestDistance = 0;
  for (auto name : names) {
    std::size_t d = levenshtein(word, name);
    // Strictly less, so of equally close names the alphabetically first wins.
    if (best.empty() || d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  std::string head = fmt::format("Unknown command `{}'", word);
  // Suggests a name only when fewer than half its length in edits away: for a four-letter name 1
  // edit (0.25) passes and 2 (0.5) do not.
  if (static_cast<double>(bestDistance) / static_cast<double>(best.size()) < 0.5)
    return fmt::format("{}, did you mean `{}'?", head, best);
  return fmt::format("{}. Please specify one command of: {}", head, joinOr(names));
}

}  // namespace crate_warden::internal
