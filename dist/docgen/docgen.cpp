// SPDX-License-Identifier: MIT
#include "dist/docgen/docgen.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/crate_warden/commands.hpp"
#include "internal/help.hpp"
#include "internal/options.hpp"

namespace crate_warden::docgen {
namespace {

using internal::ConstField;
using internal::ConstGroup;
using internal::Kind;
using internal::Names;
using internal::OptionInfo;
using internal::Subcommand;

const internal::Args& initialArgs() {
  static const internal::Args args{};
  return args;
}

ConstGroup rootGroup() { return internal::fieldsOf(static_cast<const internal::Common&>(initialArgs())); }

// scdoc reads *, _ and \ as markup; the option texts mean them literally.
std::string scdocEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '*' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string valueName(const ConstField& f) {
  switch (f.kind()) {
    case Kind::kFlag:
      return "";
    case Kind::kDuration:
      return "_duration_";
    case Kind::kText:
      if (!f.info->valueName.empty()) return fmt::format("_{}_", f.info->valueName);
      switch (f.info->names) {
        case Names::kUser:
          return "_user_";
        case Names::kGroup:
          return "_group_";
        case Names::kDirectory:
          return "_directory_";
        case Names::kFile:
          return "_file_";
        case Names::kNothing:
          break;
      }
      return "_text_";
    case Kind::kCount:
      return "_count_";
    case Kind::kNumber:
      return "_number_";
    case Kind::kMode:
      return "_mode_";
    case Kind::kChoice: {
      std::vector<std::string> words;
      for (auto c : f.info->choices) words.push_back(fmt::format("*{}*", scdocEscape(c)));
      return fmt::format("{}", fmt::join(words, "|"));
    }
  }
  return "";
}

// The option of group g (else of the root options) named name (when not empty), else the one
// with the letter letter.
const OptionInfo* optionOf(const ConstGroup& g, std::string_view name, char letter) {
  for (const ConstGroup& group : {g, rootGroup()}) {
    for (const auto& f : group.fields) {
      if (!name.empty() ? f.info->longName == name : f.info->shortName == letter) return f.info;
    }
  }
  return nullptr;
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// --help shows the help texts as they stand, with references to letters and names that are
// not those of the options beside them (cull's "-K/--check" for -k, "-p/--pattern" in
// permissions, where -p is --usr-ptrn). The page names the options as they are: a reference
// "-X/--name" takes the letter of the option of that name or, when the section has no option
// of that name, the name of the option with that letter.
std::string withRealOptionNames(std::string_view help, const ConstGroup& g) {
  std::string out;
  std::size_t i = 0;
  while (i < help.size()) {
    const bool starts = help[i] == '-' && (i == 0 || !isNameChar(help[i - 1])) && i + 5 < help.size() &&
                        std::isalnum(static_cast<unsigned char>(help[i + 1])) &&
                        help.substr(i + 2, 3) == "/--" &&
                        std::isalnum(static_cast<unsigned char>(help[i + 5]));
    if (starts) {
      std::size_t end = i + 5;
      while (end < help.size() && isNameChar(help[end])) ++end;
      while (end > i + 5 && help[end - 1] == '-') --end;
      const std::string_view name = help.substr(i + 5, end - i - 5);
      const OptionInfo* named = optionOf(g, name, 0);
      const OptionInfo* lettered = optionOf(g, "", help[i + 1]);
      if (named != nullptr && named->shortName) {
        out += fmt::format("-{}/--{}", named->shortName, name);
        i = end;
        continue;
      }
      if (named == nullptr && lettered != nullptr) {
        out += fmt::format("-{}/--{}", help[i + 1], lettered->longName);
        i = end;
        continue;
      }
    }
    out += help[i++];
  }
  return out;
}

// Sentences of the help texts that the operations do not follow, as the page says what they do
// (--help shows them as they stand).
constexpr std::pair<std::string_view, std::string_view> kManCorrections[] = {
    // check-uptime derives no WARN level.
    {"(Default if not specified is <-t/--crit> - 15 minutes.)", "(Without it, there is no WARN level.)"},
    // A permissions check with mismatches ends with CRIT.
    {"A WARN status will be reported if any files do not match the defined permissions.",
     "A CRIT status will be reported if any files do not match the defined permissions."},
    // Hardening changes only the mode target of a locked account's home roots.
    {"found that match -p/--pattern will have their home directory and chroot home owned root:root (or "
     "root:<-g/--group>) and the respective root path set to mode 0o000 (or 0o0070).",
     "found that match -p/--usr-ptrn will have their home directory and chroot home (the home roots) set "
     "to mode 0o000 (or 0o0070 with -g/--group); their owner and group, and everything below them, keep "
     "the targets of every other path."},
};

// The subcommand descriptions of the help that the page and the completions correct in the same
// way (--help keeps them as they stand).
constexpr std::pair<std::string_view, std::string_view> kManDescriptions[] = {
    // checksum computes nothing: it prints its configuration path.
    {"Generate checksums for files.", "Print the configuration path of the checksum job and succeed."},
};

std::string manDescription(std::string_view description) {
  for (const auto& [from, to] : kManDescriptions) {
    if (description == from) return std::string(to);
  }
  return std::string(description);
}

}  // namespace

std::string manHelp(std::string_view help, const ConstGroup& g) {
  std::string text(help);
  for (const auto& [from, to] : kManCorrections) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  }
  return withRealOptionNames(text, g);
}

namespace {

// One option of group g: its names and value, then indented its help, variable and default.
void manOption(std::string& out, const ConstField& f, const ConstGroup& g) {
  const OptionInfo& info = *f.info;
  if (info.shortName) out += fmt::format("*-{}*, ", info.shortName);
  out += fmt::format("*--{}*", scdocEscape(info.longName));
  if (f.takesValue()) out += "=" + valueName(f);
  out += fmt::format("\n\t{}\n", scdocEscape(manHelp(info.help, g)));
  // One fact a line, without a final point that could be taken for part of a value.
  std::vector<std::string> facts;
  if (!info.env.empty()) facts.push_back(fmt::format("Environment: *{}*", scdocEscape(info.env)));
  if (info.def) facts.push_back(fmt::format("Default: *{}*", scdocEscape(*info.def)));
  // Marked required in the table, but a default always gives it a value.
  if (info.required && !info.def) facts.push_back("Required");
  if (!facts.empty()) out += fmt::format("\n\t{}\n", fmt::join(facts, "++\n\t"));
  out += '\n';
}

std::string manOptions(const ConstGroup& g) {
  std::string out;
  for (const auto& f : g.fields) manOption(out, f, g);
  manOption(out, ConstField{&internal::helpOption(), &initialArgs().Version}, g);
  out.pop_back();  // the frame's own blank line follows
  return out;
}

std::string manCommand(const Subcommand& s) {
  std::string out;
  if (!s.aliases.empty()) {
    std::vector<std::string> words;
    for (auto a : s.aliases) words.push_back(fmt::format("*{}*", scdocEscape(a)));
    out += fmt::format("Aliases: {}.\n\n", fmt::join(words, ", "));
  }
  out += fmt::format("{}\n\n", scdocEscape(manDescription(s.description)));
  out += "Options:\n\n";
  out += manOptions(s.constGroup(initialArgs()));
  return out;
}

// The option words of a group: "-a", "--age", ...
std::vector<std::string> optionWords(const ConstGroup& g) {
  std::vector<std::string> ws;
  for (const auto& f : g.fields) {
    if (f.info->shortName) ws.push_back(fmt::format("-{}", f.info->shortName));
    ws.push_back(fmt::format("--{}", f.info->longName));
  }
  return ws;
}

std::vector<std::string> rootWords() {
  std::vector<std::string> ws = optionWords(rootGroup());
  ws.insert(ws.end(), {"-h", "--help"});
  return ws;
}

// A subcommand's name followed by its aliases.
std::vector<std::string> commandWords(const Subcommand& s) {
  std::vector<std::string> names{std::string(s.name)};
  for (auto a : s.aliases) names.emplace_back(a);
  return names;
}

// What an option takes, as the completions offer it: "flag", "value" (nothing to offer),
// "user", "group", "directory", "file" or "choice" and its words.
std::string valueKind(const ConstField& f) {
  if (f.kind() == Kind::kFlag) return "flag";
  if (f.kind() == Kind::kChoice) return fmt::format("choice {}", fmt::join(f.info->choices, " "));
  switch (f.info->names) {
    case Names::kUser:
      return "user";
    case Names::kGroup:
      return "group";
    case Names::kDirectory:
      return "directory";
    case Names::kFile:
      return "file";
    case Names::kNothing:
      break;
  }
  return "value";
}

// True when subcommand group g has an option with the short letter of root option f, which then
// means the subcommand's option after the subcommand word.
bool shadowed(const ConstField& f, const ConstGroup& g) {
  return f.info->shortName && std::ranges::any_of(g.fields, [&](const ConstField& o) {
           return o.info->shortName == f.info->shortName;
         });
}

// The first sentence of a help text, for the one-line descriptions of zsh and fish.
std::string_view firstSentence(std::string_view help) {
  std::size_t end = help.find(". ");
  return end == std::string_view::npos ? help : help.substr(0, end + 1);
}

// ---- bash

// Bash: a word list in single quotes (no option word contains a quote).
std::string words(const std::vector<std::string>& ws) { return fmt::format("'{}'", fmt::join(ws, " ")); }

// The case arm of one option: "CMD/-x|CMD/--long) REPLY=...".
std::string bashKindArm(std::string_view cmd, const ConstField& f) {
  std::string pattern;
  if (f.info->shortName) pattern = fmt::format("{}/-{}|", cmd, f.info->shortName);
  pattern += fmt::format("{}/--{}", cmd, f.info->longName);
  return fmt::format("        {}) REPLY='{}' ;;\n", pattern, valueKind(f));
}

Result<std::string> bashMarker(std::string_view marker) {
  std::string out;
  auto subs = cli::subcommands();
  if (marker == "command-arms") {
    for (const auto& s : subs)
      out += fmt::format("        {}) REPLY={} ;;\n", fmt::join(commandWords(s), "|"), s.name);
  } else if (marker == "option-arms") {
    out += fmt::format("        '') REPLY={} ;;\n", words(rootWords()));
    for (const auto& s : subs) {
      out +=
          fmt::format("        {}) REPLY={} ;;\n", s.name, words(optionWords(s.constGroup(initialArgs()))));
    }
  } else if (marker == "word-lists") {
    std::vector<std::string> names, aliases;
    for (const auto& s : subs) {
      names.emplace_back(s.name);
      aliases.insert(aliases.end(), s.aliases.begin(), s.aliases.end());
    }
    out += fmt::format("_crate_warden_names() {{ REPLY={}; }}\n", words(names));
    out += fmt::format("_crate_warden_aliases() {{ REPLY={}; }}\n", words(aliases));
  } else if (marker == "kind-arms") {
    for (const auto& s : subs) {
      for (const auto& f : s.constGroup(initialArgs()).fields) out += bashKindArm(s.name, f);
    }
    // Root options come last: a subcommand's option wins where both use the same letter.
    for (const auto& f : rootGroup().fields) out += bashKindArm("*", f);
    out += "        */-h|*/--help) REPLY='flag' ;;\n";
  } else {
    return fail(fmt::format("unknown marker '{}'", marker));
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// ---- zsh

// A text inside single quotes in zsh.
std::string zshQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The explanation of an _arguments spec, between its brackets.
std::string zshExplanation(std::string_view help) {
  std::string out;
  for (char c : firstSentence(help)) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The message and action of a value: ":duration: ", ":user:_users", ":ceph-type:(rbd cephfs s3)".
std::string zshValue(const ConstField& f) {
  if (f.kind() == Kind::kChoice) {
    return fmt::format(":{}:({})", f.info->longName, fmt::join(f.info->choices, " "));
  }
  switch (f.info->names) {
    case Names::kUser:
      return ":user:_users";
    case Names::kGroup:
      return ":group:_groups";
    case Names::kDirectory:
      return ":directory:_directories";
    case Names::kFile:
      return ":file:_files";
    case Names::kNothing:
      break;
  }
  std::string name = valueName(f);  // "_duration_"
  return fmt::format(":{}: ", name.substr(1, name.size() - 2));
}

// The _arguments spec of one option: '(-a --age)'{-a+,--age=}'[The maximum age.]:duration: '.
std::string zshSpec(const ConstField& f, bool withShort) {
  std::vector<std::string> names;
  if (withShort && f.info->shortName) names.push_back(fmt::format("-{}", f.info->shortName));
  names.push_back(fmt::format("--{}", f.info->longName));
  std::string rest = fmt::format("[{}]", zshExplanation(f.info->help));
  if (f.takesValue()) rest += zshValue(f);
  std::vector<std::string> forms = names;
  if (f.takesValue()) {
    if (forms.size() == 2) forms[0] += '+';
    forms.back() += '=';
  }
  std::string exclusions = zshQuote(fmt::format("({})", fmt::join(names, " ")));
  if (forms.size() == 1) return exclusions + zshQuote(forms[0] + rest);
  return fmt::format("{}{{{}}}{}", exclusions, fmt::join(forms, ","), zshQuote(rest));
}

std::string zshSpecArm(std::string_view pattern, const ConstGroup* group) {
  std::string out = fmt::format("    ({}) reply=(\n", pattern);
  for (const auto& f : rootGroup().fields) {
    out += fmt::format("      {}\n", zshSpec(f, group == nullptr || !shadowed(f, *group)));
  }
  if (group != nullptr) {
    for (const auto& f : group->fields) out += fmt::format("      {}\n", zshSpec(f, true));
  }
  out += "      '(- *)'{-h,--help}'[Show this help message]'\n";
  out += "    ) ;;\n";
  return out;
}

Result<std::string> zshMarker(std::string_view marker) {
  std::string out;
  auto subs = cli::subcommands();
  if (marker == "command-arms") {
    for (const auto& s : subs)
      out += fmt::format("    ({}) reply={} ;;\n", fmt::join(commandWords(s), "|"), s.name);
  } else if (marker == "spec-arms") {
    out += zshSpecArm("''", nullptr);
    for (const auto& s : subs) {
      ConstGroup g = s.constGroup(initialArgs());
      out += zshSpecArm(s.name, &g);
    }
  } else if (marker == "command-list") {
    for (const auto& s : subs)
      out +=
          fmt::format("        {}\n", zshQuote(fmt::format("{}:{}", s.name, manDescription(s.description))));
  } else if (marker == "alias-list") {
    for (const auto& s : subs) {
      for (auto a : s.aliases)
        out += fmt::format("        {}\n", zshQuote(fmt::format("{}:alias of {}", a, s.name)));
    }
  } else {
    return fail(fmt::format("unknown marker '{}'", marker));
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// ---- fish

// A text inside single quotes in fish.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The fish words of option f after subcommand cmd ("*" for the root's): 'cull/-a' 'cull/--age'.
std::string fishPatterns(std::string_view cmd, const ConstField& f) {
  std::string out;
  if (f.info->shortName) out += fmt::format("'{}/-{}' ", cmd, f.info->shortName);
  return out + fmt::format("'{}/--{}'", cmd, f.info->longName);
}

// One `complete` line of option f under condition (none when empty).
std::string fishComplete(const ConstField& f, std::string_view condition, bool withShort, bool withLong) {
  std::string out = "complete -c crate_warden";
  if (!condition.empty()) out += fmt::format(" -n {}", fishQuote(condition));
  if (withShort) out += fmt::format(" -s {}", f.info->shortName);
  if (withLong) out += fmt::format(" -l {}", f.info->longName);
  out += fmt::format(" -d {}", fishQuote(firstSentence(f.info->help)));
  if (f.kind() == Kind::kChoice)
    return out + fmt::format(" -x -a {}\n", fishQuote(fmt::format("{}", fmt::join(f.info->choices, " "))));
  if (!f.takesValue()) return out + "\n";
  switch (f.info->names) {
    case Names::kUser:
      return out + " -x -a '(__fish_complete_users)'\n";
    case Names::kGroup:
      return out + " -x -a '(__fish_complete_groups)'\n";
    case Names::kDirectory:
      return out + " -x -a '(__fish_complete_directories)'\n";
    case Names::kFile:
      return out + " -r -F\n";
    case Names::kNothing:
      break;
  }
  return out + " -x\n";
}

Result<std::string> fishMarker(std::string_view marker) {
  std::string out;
  auto subs = cli::subcommands();
  if (marker == "command-arms") {
    for (const auto& s : subs) {
      out += fmt::format("        case {}\n            echo {}\n", fmt::join(commandWords(s), " "), s.name);
    }
  } else if (marker == "value-arms") {
    // A subcommand's option wins where it uses a root option's letter, so its words come first.
    std::vector<std::string> values, flags, rootValues;
    for (const auto& s : subs) {
      for (const auto& f : s.constGroup(initialArgs()).fields) {
        (f.takesValue() ? values : flags).push_back(fishPatterns(s.name, f));
      }
    }
    for (const auto& f : rootGroup().fields) {
      if (f.takesValue()) rootValues.push_back(fishPatterns("*", f));
    }
    out += fmt::format("        case {}\n            return 0\n", fmt::join(values, " "));
    out += fmt::format("        case {}\n            return 1\n", fmt::join(flags, " "));
    out += fmt::format("        case {}\n            return 0\n", fmt::join(rootValues, " "));
  } else if (marker == "completions") {
    // Subcommand names before one; aliases only when no name fits what was typed.
    std::vector<std::string_view> names;
    for (const auto& s : subs) {
      names.push_back(s.name);
      out += fmt::format("complete -c crate_warden -n '__crate_warden_is \"\"' -a {} -d {}\n", s.name,
                         fishQuote(manDescription(s.description)));
    }
    std::string noNameFits =
        fmt::format("__crate_warden_is \"\"; and not string match -q -- \"$(commandline -ct)*\" {}",
                    fmt::join(names, " "));
    for (const auto& s : subs) {
      for (auto a : s.aliases) {
        out += fmt::format("complete -c crate_warden -n {} -a {} -d {}\n", fishQuote(noNameFits), a,
                           fishQuote(fmt::format("Alias of {}", s.name)));
      }
    }
    // Root options everywhere, but their short letter not where a subcommand uses it.
    for (const auto& f : rootGroup().fields) {
      std::vector<std::string_view> shadowing;
      for (const auto& s : subs) {
        if (shadowed(f, s.constGroup(initialArgs()))) shadowing.push_back(s.name);
      }
      if (shadowing.empty()) {
        out += fishComplete(f, "", f.info->shortName != 0, true);
      } else {
        out += fishComplete(f, "", false, true);
        out +=
            fishComplete(f, fmt::format("not __crate_warden_is {}", fmt::join(shadowing, " ")), true, false);
      }
    }
    out += "complete -c crate_warden -s h -l help -d 'Show this help message'\n";
    for (const auto& s : subs) {
      std::string condition = fmt::format("__crate_warden_is {}", s.name);
      for (const auto& f : s.constGroup(initialArgs()).fields) {
        out += fishComplete(f, condition, f.info->shortName != 0, true);
      }
    }
  } else {
    return fail(fmt::format("unknown marker '{}'", marker));
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Wraps text to lines of at most width columns, each starting with prefix.
std::string commentLines(std::string_view text, std::string_view prefix, std::size_t width) {
  std::string out, line;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = std::min(text.find(' ', start), text.size());
    std::string_view word = text.substr(start, end - start);
    if (!line.empty() && prefix.size() + line.size() + 1 + word.size() > width) {
      out += fmt::format("{}{}\n", prefix, line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    start = end + 1;
  }
  out += fmt::format("{}{}\n", prefix, line);
  return out;
}

}  // namespace

Result<std::string> fillFrame(std::string_view frame,
                              const std::function<Result<std::string>(std::string_view)>& fill) {
  std::string out;
  std::size_t start = 0;
  while (start < frame.size()) {
    std::size_t end = frame.find('\n', start);
    if (end == std::string_view::npos) end = frame.size();
    std::string_view line = frame.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("{{") && line.ends_with("}}")) {
      auto text = fill(line.substr(2, line.size() - 4));
      if (!text) return text;
      out += *text;
    } else {
      out += line;
    }
    out += '\n';
  }
  return out;
}

Result<std::string> manPage(std::string_view frame) {
  std::set<std::string_view> seen;
  auto page = fillFrame(frame, [&](std::string_view marker) -> Result<std::string> {
    if (marker == "options") return manOptions(rootGroup());
    if (marker.starts_with("command ")) {
      std::string_view name = marker.substr(8);
      const Subcommand* s = cli::findSubcommand(name);
      if (!s || s->name != name) return fail(fmt::format("no subcommand named '{}'", name));
      seen.insert(s->name);
      return manCommand(*s);
    }
    return fail(fmt::format("unknown marker '{}'", marker));
  });
  if (!page) return page;
  for (const auto& s : cli::subcommands()) {
    if (!seen.contains(s.name)) return fail(fmt::format("no section for subcommand '{}'", s.name));
  }
  return page;
}

Result<std::string> bashCompletion(std::string_view frame) { return fillFrame(frame, bashMarker); }
Result<std::string> zshCompletion(std::string_view frame) { return fillFrame(frame, zshMarker); }
Result<std::string> fishCompletion(std::string_view frame) { return fillFrame(frame, fishMarker); }

Result<std::string> environmentFile(const std::vector<std::string>& jobs) {
  if (jobs.empty()) return fail("no services");
  std::string units;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    units += fmt::format("{}crate-warden-{}", i == 0 ? "" : i + 1 == jobs.size() ? " and " : ", ", jobs[i]);
  }
  // The opening paragraphs are wrapped at 90 columns.
  std::string out =
      commentLines(fmt::format("Options of the crate_warden services ({}), read by systemd through "
                               "EnvironmentFile=.",
                               units),
                   "# ", 90);
  out +=
      "#\n"
      "# Every option of crate_warden can be given as a CRTWDN_ variable; `crate_warden COMMAND\n"
      "# --help` and crate_warden(8) list them. Every run reads all of them, whichever subcommand\n"
      "# it runs, so a bad value stops every service. A variable set here counts even when its\n"
      "# value is empty: an empty flag variable turns the flag on. Keep values in single quotes.\n"
      "#\n"
      "# The services need the data path mounted (RequiresMountsFor=). After moving the chroot\n"
      "# root, change that with `systemctl edit` as well.\n"
      "#\n"
      "# Prometheus: Debian's prometheus-node-exporter reads the *.prom files of its textfile\n"
      "# directory, /var/lib/prometheus/node-exporter/. Give each job a file of its own there,\n"
      "# with `systemctl edit crate-warden-cull.service` (the same for permissions and\n"
      "# summary-report, each with its own name):\n"
      "#   [Service]\n"
      "#   Environment=CRTWDN_METRICS_FILE=/var/lib/prometheus/node-exporter/crate_warden_cull.prom\n"
      "#   ReadWritePaths=/var/lib/prometheus/node-exporter\n"
      "# CRTWDN_METRICS_FILE set in this file would be one file that the three jobs overwrite.\n";
  auto section = [&](std::string_view title, const ConstGroup& g) {
    out += fmt::format("\n## {}\n", title);
    for (const auto& f : g.fields) {
      if (f.info->env.empty()) continue;
      std::string names = f.info->shortName ? fmt::format("-{}, --{}", f.info->shortName, f.info->longName)
                                            : fmt::format("--{}", f.info->longName);
      // The page's texts, corrected where --help is wrong (manHelp).
      out +=
          fmt::format("\n{}", commentLines(fmt::format("{}: {}", names, manHelp(f.info->help, g)), "# ", 79));
      std::string value = f.kind() == Kind::kFlag ? "true" : std::string(f.info->def.value_or(""));
      if (f.info->recommended) {
        out += fmt::format("# The recommended value (the default is '{}'):\n", value);
        value = *f.info->recommended;
      }
      out += fmt::format("#{}='{}'\n", f.info->env, value);
    }
  };
  section("Root options", rootGroup());
  for (const std::string& name : jobs) {
    const Subcommand* s = cli::findSubcommand(name);
    if (s == nullptr) return fail(fmt::format("no subcommand '{}' for a service", name));
    section(name, s->constGroup(initialArgs()));
  }
  return out;
}

}  // namespace crate_warden::docgen
