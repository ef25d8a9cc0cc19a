// SPDX-License-Identifier: MIT
#include "dist/docgen/docgen.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/help.hpp"
#include "internal/options.hpp"

namespace crate_warden::docgen {
namespace {

using internal::ConstField;
using internal::ConstGroup;
using internal::Kind;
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

// One option: its names and value, then indented its help, variable and default.
void manOption(std::string& out, const ConstField& f) {
  const OptionInfo& info = *f.info;
  if (info.shortName) out += fmt::format("*-{}*, ", info.shortName);
  out += fmt::format("*--{}*", scdocEscape(info.longName));
  if (f.takesValue()) out += "=" + valueName(f);
  out += fmt::format("\n\t{}\n", scdocEscape(info.help));
  // One fact a line, without a final point that could be taken for part of a value.
  std::vector<std::string> facts;
  if (!info.env.empty()) facts.push_back(fmt::format("Environment: *{}*", scdocEscape(info.env)));
  if (info.def) facts.push_back(fmt::format("Default: *{}*", scdocEscape(*info.def)));
  if (info.required) facts.push_back("Required");
  if (!facts.empty()) out += fmt::format("\n\t{}\n", fmt::join(facts, "++\n\t"));
  out += '\n';
}

std::string manOptions(const ConstGroup& g) {
  std::string out;
  for (const auto& f : g.fields) manOption(out, f);
  manOption(out, ConstField{&internal::helpOption(), &initialArgs().Version});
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
  out += fmt::format("{}\n\n", scdocEscape(s.description));
  out += "Options:\n\n";
  out += manOptions(s.constGroup(initialArgs()));
  return out;
}

// Bash: a word list in single quotes (no option word contains a quote).
std::string words(const std::vector<std::string>& ws) { return fmt::format("'{}'", fmt::join(ws, " ")); }

std::vector<std::string> optionWords(const ConstGroup& g) {
  std::vector<std::string> ws;
  for (const auto& f : g.fields) {
    if (f.info->shortName) ws.push_back(fmt::format("-{}", f.info->shortName));
    ws.push_back(fmt::format("--{}", f.info->longName));
  }
  return ws;
}

// The case arm of one option: "CMD/-x|CMD/--long) REPLY=...".
std::string kindArm(std::string_view cmd, const ConstField& f) {
  std::string pattern;
  if (f.info->shortName) pattern = fmt::format("{}/-{}|", cmd, f.info->shortName);
  pattern += fmt::format("{}/--{}", cmd, f.info->longName);
  std::string kind = "value";
  if (f.kind() == Kind::kFlag) kind = "flag";
  if (f.kind() == Kind::kChoice) kind = fmt::format("choice {}", fmt::join(f.info->choices, " "));
  return fmt::format("        {}) REPLY='{}' ;;\n", pattern, kind);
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

Result<std::string> manPage(std::string_view frame) {
  std::string out;
  std::set<std::string_view> seen;
  std::size_t start = 0;
  while (start < frame.size()) {
    std::size_t end = frame.find('\n', start);
    if (end == std::string_view::npos) end = frame.size();
    std::string_view line = frame.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("{{")) {
      out += line;
      out += '\n';
      continue;
    }
    if (line == "{{options}}") {
      out += manOptions(rootGroup());
    } else if (line.starts_with("{{command ") && line.ends_with("}}")) {
      std::string_view name = line.substr(10, line.size() - 12);
      const Subcommand* s = internal::findSubcommand(name);
      if (!s || s->name != name) return fail(fmt::format("no subcommand named '{}'", name));
      seen.insert(s->name);
      out += manCommand(*s);
    } else {
      return fail(fmt::format("unknown marker '{}'", line));
    }
    out += '\n';
  }
  for (const auto& s : internal::subcommands()) {
    if (!seen.contains(s.name)) return fail(fmt::format("no section for subcommand '{}'", s.name));
  }
  return out;
}

std::string bashCompletion() {
  std::string commands, commandWords, optionArms, kindArms;
  std::vector<std::string> all;
  for (const auto& s : internal::subcommands()) {
    std::vector<std::string> names{std::string(s.name)};
    for (auto a : s.aliases) names.emplace_back(a);
    all.insert(all.end(), names.begin(), names.end());
    commands += fmt::format("        {}) REPLY={} ;;\n", fmt::join(names, "|"), s.name);
    ConstGroup g = s.constGroup(initialArgs());
    optionArms += fmt::format("        {}) REPLY={} ;;\n", s.name, words(optionWords(g)));
    for (const auto& f : g.fields) kindArms += kindArm(s.name, f);
  }
  // Root options come last: a subcommand's option wins where both use the same letter.
  ConstGroup root = rootGroup();
  for (const auto& f : root.fields) kindArms += kindArm("*", f);
  kindArms += "        */-h|*/--help) REPLY='flag' ;;\n";
  std::vector<std::string> rootWords = optionWords(root);
  rootWords.insert(rootWords.end(), {"-h", "--help"});

  return fmt::format(R"(# bash completion for crate_warden                          -*- shell-script -*-
# Generated from crate_warden's option tables at build time; do not edit.

# REPLY: the primary name of subcommand word $1; fails for other words.
_crate_warden_command()
{{
    case $1 in
{commands}        *) return 1 ;;
    esac
}}

# REPLY: the options of subcommand $1 (its primary name).
_crate_warden_command_options()
{{
    case $1 in
{optionArms}        *) REPLY='' ;;
    esac
}}

# REPLY: what option word $2 takes after subcommand $1 ("" before one): "flag", "value" or
# "choice" and its words. Fails for words that are no option.
_crate_warden_option_kind()
{{
    case $1/$2 in
{kindArms}        *) return 1 ;;
    esac
}}

# Succeeds when the option word $2 (after subcommand $1) takes the next word as its value.
_crate_warden_takes_next()
{{
    local word=$2
    if [[ $word != --* && ${{#word}} -gt 2 ]]; then
        # -a90m carries its value; in a group of flags only the last letter may take one.
        _crate_warden_option_kind "$1" "${{word:0:2}}" && [[ $REPLY != flag ]] && return 1
        word=-${{word: -1}}
    fi
    _crate_warden_option_kind "$1" "$word" && [[ $REPLY != flag ]]
}}

_crate_warden()
{{
    local cur=${{COMP_WORDS[COMP_CWORD]}} prev= prefix= cmd= word i skip=0 REPLY
    COMPREPLY=()
    # "--option=value": bash splits the word at "=" when "=" is in COMP_WORDBREAKS.
    if [[ $cur == = ]]; then
        prev=${{COMP_WORDS[COMP_CWORD-1]}}
        cur=
    elif ((COMP_CWORD > 1)) && [[ ${{COMP_WORDS[COMP_CWORD-1]}} == = ]]; then
        prev=${{COMP_WORDS[COMP_CWORD-2]}}
    elif [[ $cur == --*=* ]]; then
        prev=${{cur%%=*}}
        prefix=$prev=
        cur=${{cur#*=}}
    elif ((COMP_CWORD > 1)); then
        prev=${{COMP_WORDS[COMP_CWORD-1]}}
    fi

    # The subcommand is the first word that is neither an option nor an option's value.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${{COMP_WORDS[i]}}
        if ((skip > 0)); then
            ((skip--))
            continue
        fi
        case $word in
            --) break ;;
            = | --*=*) ;;
            -?*)
                if [[ ${{COMP_WORDS[i+1]}} == = ]]; then
                    skip=2
                elif _crate_warden_takes_next "$cmd" "$word"; then
                    skip=1
                fi
                ;;
            *)
                if [[ -z $cmd ]]; then
                    _crate_warden_command "$word" || return 0
                    cmd=$REPLY
                fi
                ;;
        esac
    done

    if [[ $prev == -?* ]] && _crate_warden_takes_next "$cmd" "$prev"; then
        _crate_warden_option_kind "$cmd" "$prev"
        if [[ $REPLY == choice* ]]; then
            COMPREPLY=($(compgen -W "${{REPLY#choice }}" -- "$cur"))
            COMPREPLY=("${{COMPREPLY[@]/#/$prefix}}")
        fi
        # Other values (paths, durations, names) fall back to the default completion.
        return 0
    fi

    if [[ $cur == -* ]]; then
        _crate_warden_command_options "$cmd"
        COMPREPLY=($(compgen -W "{rootWords} $REPLY" -- "$cur"))
    elif [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W {allWords} -- "$cur"))
    fi
}}
complete -o bashdefault -o default -F _crate_warden crate_warden

# ex: filetype=sh
)",
                     fmt::arg("commands", commands), fmt::arg("optionArms", optionArms),
                     fmt::arg("kindArms", kindArms), fmt::arg("rootWords", fmt::join(rootWords, " ")),
                     fmt::arg("allWords", words(all)));
}

std::string environmentFile() {
  std::string out =
      "# Options of the crate_warden services (crate-warden-cull, crate-warden-permissions and\n"
      "# crate-warden-summary-report), read by systemd through EnvironmentFile=.\n"
      "#\n"
      "# Every option of crate_warden can be given as a CRTWDN_ variable; `crate_warden COMMAND\n"
      "# --help` and crate_warden(8) list them. Every run reads all of them, whichever subcommand\n"
      "# it runs, so a bad value stops every service. A variable set here counts even when its\n"
      "# value is empty: an empty flag variable turns the flag on. Keep values in single quotes.\n"
      "#\n"
      "# The services need the data path mounted (RequiresMountsFor=). After moving the chroot\n"
      "# root, change that with `systemctl edit` as well.\n";
  auto section = [&](std::string_view title, const ConstGroup& g) {
    out += fmt::format("\n## {}\n", title);
    for (const auto& f : g.fields) {
      if (f.info->env.empty()) continue;
      std::string names =
          f.info->shortName ? fmt::format("-{}, --{}", f.info->shortName, f.info->longName)
                            : fmt::format("--{}", f.info->longName);
      out += fmt::format("\n{}", commentLines(fmt::format("{}: {}", names, f.info->help), "# ", 79));
      std::string value = f.kind() == Kind::kFlag ? "true" : std::string(f.info->def.value_or(""));
      out += fmt::format("#{}='{}'\n", f.info->env, value);
    }
  };
  section("Root options", rootGroup());
  for (std::string_view name : {"cull", "permissions", "summary-report"}) {
    const Subcommand* s = internal::findSubcommand(name);
    section(name, s->constGroup(initialArgs()));
  }
  return out;
}

}  // namespace crate_warden::docgen
