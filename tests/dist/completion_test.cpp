// SPDX-License-Identifier: MIT
// The generated completions of bash, zsh and fish, each loaded into its shell and asked for
// candidates the way the shell asks when Tab is pressed: bash through COMP_WORDS and the
// completion function, zsh in an interactive shell on a pseudo-terminal (zpty) whose compadd
// records the candidates, fish through `complete -C`. Each runs in a mount namespace with
// fixture accounts and in a directory of known entries, so user, group and file candidates
// are fixed.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmd/crate_warden/commands.hpp"
#include "internal/options.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;
using Words = std::set<std::string>;

const std::string kBash = std::string(CW_BINARY_DIR) + "/dist/bash-completion/crate_warden";
const std::string kZshDir = std::string(CW_BINARY_DIR) + "/dist/zsh-completion";
const std::string kFishDir = std::string(CW_BINARY_DIR) + "/dist/fish-completion";

// Sources the completion, sets COMP_WORDS to the words (the last one is completed), calls the
// function and prints COMPREPLY one per line, then each compopt call as "compopt: ARGS".
const char kBashDriver[] = R"(
set -u
source "$1" || exit 9
shift
complete -p crate_warden >/dev/null || exit 8
calls=()
compopt() { calls+=("compopt: $*"); }
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
_crate_warden
printf '%s\n' "${COMPREPLY[@]}" "${calls[@]}"
)";

// Starts an interactive zsh without start-up files on a pseudo-terminal, loads the completion
// system with the completion's folder in front of fpath (once: compinit is slow), then types each
// line ($3...) and a Tab. The Tab runs complete-word; our compadd appends every candidate it is
// given (after zsh's own matching against the word) to the file $2.N for line N, and the widget
// ends the file with "<<end>>", prints "<<end N>>" and clears the line for the next one.
const char kZshDriver[] = R"(
zmodload zsh/zpty || exit 9
zpty cw zsh -f -i || exit 9
zpty -w cw "PS1='' PROMPT_EOL_MARK=''; unsetopt autolist beep; fpath=($1 \$fpath)
autoload -Uz compinit; compinit -u -D
compadd() {
  if (( \${@[(I)-[OAD]]} )); then builtin compadd \"\$@\"; return; fi
  local -a hits; builtin compadd -O hits \"\$@\"; local ret=\$?
  (( \$#hits )) && print -rl -- \"\${hits[@]}\" >>\$__cw_out
  builtin compadd \"\$@\"; return ret
}
__cw_tab() {
  __cw_out=$2.\$((++__cw_n)); zle complete-word
  print -r -- '<<end>>' >>\$__cw_out; print -r -- \"<<end \$__cw_n>>\"; zle kill-whole-line
}
zle -N __cw_tab; bindkey '^I' __cw_tab"
integer i=0
for words in "${@[3,-1]}"; do
  zpty -w -n cw "$words"$'\t'
  zpty -r cw line "*<<end $((++i))>>*" || exit 7
done
zpty -w cw exit
)";

// The candidates of fish, found the way an installed completion is: by its folder alone.
const char kFishDriver[] = R"(
set fish_complete_path $argv[1]
# Lines without a description leave string replace without a replacement: not a failure.
complete -C $argv[2] | string replace -r '\t.*' ''
true
)";

std::string joinWords(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

Words lines(const std::string& text, bool stripSlash) {
  Words out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line == "<<end>>") continue;
    // Directories carry their "/" in zsh and fish, not in bash's COMPREPLY.
    if (stripSlash && line.size() > 1 && line.back() == '/') line.pop_back();
    out.insert(line);
  }
  return out;
}

// A directory with two directories and a file, and a namespace with fixture accounts whose
// shells run there.
class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() + "/reports");
    fs::create_directories(dir_.path() + "/rsync");
    test::writeFile(dir_.path() + "/report.txt", "");
  }

  test::NsOptions ns() const {
    test::NsOptions o;
    o.passwd =
        "root:x:0:0:root:/root:/bin/sh\ncust_sqlbackup:x:4000:4000::/home/cust_sqlbackup:/bin/sh\n"
        "carol:x:4001:4001::/home/carol:/bin/sh\n";
    o.group = "root:x:0:\ncust:x:4000:\nsftpusers:x:4002:\n";
    o.shadow = "root:*:19000:0:99999:7:::\n";
    o.run.cwd = dir_.path();
    // fish loads the completion of a command it finds in PATH only.
    std::string bin = fs::path(test::crateWardenBinary()).parent_path();
    o.run.env = {"HOME=" + dir_.path(), "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin", "TERM=dumb",
                 "LC_ALL=C.UTF-8"};
    return o;
  }

  test::RunResult run(std::vector<std::string> argv) {
    test::NsOptions o = ns();
    o.exec = std::move(argv);
    return test::runInNamespace(o);
  }

  Words bash(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"bash", "--norc", "--noprofile", "-c", kBashDriver, "driver", kBash};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = run(argv);
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_EQ(r.err, "");
    return lines(r.out, false);
  }

  // The candidates of each line in one zsh.
  std::vector<Words> zsh(const std::vector<std::vector<std::string>>& lines) {
    std::string hits = dir_.path() + "/.zsh-hits";
    std::vector<std::string> argv{"zsh", "-f", "-c", kZshDriver, "driver", kZshDir, hits};
    for (const auto& words : lines) argv.push_back(joinWords(words));
    auto r = run(argv);
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
    std::vector<Words> out;
    for (std::size_t i = 1; i <= lines.size(); ++i) {
      std::string file = fmt::format("{}.{}", hits, i);
      std::string text = fs::exists(file) ? test::readFile(file) : "";
      EXPECT_NE(text.find("<<end>>"), std::string::npos) << "the Tab did not finish\n" << test::describe(r);
      out.push_back(::crate_warden::lines(text, true));
    }
    return out;
  }

  Words fish(const std::vector<std::string>& words) {
    auto r = run({"fish", "--no-config", "-c", kFishDriver, kFishDir, joinWords(words)});
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_EQ(r.err, "");
    return lines(r.out, true);
  }

  test::TempDir dir_{"cw_completion"};
};

// What all three shells offer. The last word is the one being completed.
struct Case {
  std::vector<std::string> words;
  Words want;
};

const std::vector<Case>& sharedCases() {
  static const std::vector<Case> cases = [] {
    Words names;
    for (const auto& s : cli::subcommands()) names.insert(std::string(s.name));
    return std::vector<Case>{
        // Names on the first Tab; an alias only when no name fits what was typed.
        {{"crate_warden", ""}, names},
        {{"crate_warden", "cu"}, {"cull"}},
        {{"crate_warden", "pru"}, {"prune"}},
        {{"crate_warden", "cull", "--us"}, {"--user"}},
        {{"crate_warden", "perms", "--rep"}, {"--report"}},
        // User and group names from the account databases, never each other's.
        {{"crate_warden", "cull", "--user", "c"}, {"carol", "cust_sqlbackup"}},
        {{"crate_warden", "check-filehandlers", "-u", "c"}, {"carol", "cust_sqlbackup"}},
        {{"crate_warden", "cull", "--group", "c"}, {"cust"}},
        {{"crate_warden", "permissions", "-g", ""}, {"cust", "root", "sftpusers"}},
        {{"crate_warden", "summary-report", "--group", "s"}, {"sftpusers"}},
        // Directories only for directory options; files and directories for file options.
        {{"crate_warden", "cull", "--report-dir", "r"}, {"reports", "rsync"}},
        {{"crate_warden", "--chroot", "r"}, {"reports", "rsync"}},
        {{"crate_warden", "-c", "r"}, {"reports", "rsync"}},
        {{"crate_warden", "check-mount", "--mount", "r"}, {"reports", "rsync"}},
        {{"crate_warden", "permissions", "--report", "r"}, {"report.txt", "reports", "rsync"}},
        // After checksum, -c is its --config: a file.
        {{"crate_warden", "checksum", "-c", "r"}, {"report.txt", "reports", "rsync"}},
        // The words of a choice option; nothing for durations, counts and patterns.
        {{"crate_warden", "check-mount", "--ceph-type", ""}, {"cephfs", "rbd", "s3"}},
        {{"crate_warden", "cm", "-t", "r"}, {"rbd"}},
        {{"crate_warden", "cull", "--age", ""}, {}},
        {{"crate_warden", "cull", "--workers", ""}, {}},
        {{"crate_warden", "permissions", "--usr-ptrn", ""}, {}},
    };
  }();
  return cases;
}

TEST_F(Completion, BashOffersNamesOptionsAndValuesByKind) {
  for (const auto& c : sharedCases()) {
    SCOPED_TRACE(joinWords(c.words));
    Words got = bash(c.words);
    // File names are quoted by readline; values with nothing to offer switch the default off.
    std::erase_if(got, [](const std::string& w) { return w.starts_with("compopt: "); });
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Completion, BashTellsReadlineHowToTreatValues) {
  const Case cases[] = {
      {{"crate_warden", "cull", "--report-dir", "r"}, {"reports", "rsync", "compopt: -o filenames"}},
      {{"crate_warden", "checksum", "--config", "x"},
       {"compopt: -o filenames", "compopt: +o default +o bashdefault"}},
      {{"crate_warden", "cull", "--age", ""}, {"compopt: +o default +o bashdefault"}},
      {{"crate_warden", "cull", "--user", "nobody-here"}, {"compopt: +o default +o bashdefault"}},
      {{"crate_warden", "cull", "--user", "r"}, {"root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joinWords(c.words));
    EXPECT_EQ(bash(c.words), c.want);
  }
}

TEST_F(Completion, ZshOffersNamesOptionsAndValuesByKind) {
  if (::access("/usr/bin/zsh", X_OK) != 0 && ::access("/bin/zsh", X_OK) != 0) {
    GTEST_SKIP() << "zsh is not installed (scripts/install-deps installs it)";
  }
  std::vector<std::vector<std::string>> lines;
  for (const auto& c : sharedCases()) lines.push_back(c.words);
  std::vector<Words> got = zsh(lines);
  ASSERT_EQ(got.size(), sharedCases().size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(joinWords(sharedCases()[i].words));
    EXPECT_EQ(got[i], sharedCases()[i].want);
  }
}

TEST_F(Completion, FishOffersNamesOptionsAndValuesByKind) {
  if (::access("/usr/bin/fish", X_OK) != 0 && ::access("/bin/fish", X_OK) != 0) {
    GTEST_SKIP() << "fish is not installed (scripts/install-deps installs it)";
  }
  for (const auto& c : sharedCases()) {
    SCOPED_TRACE(joinWords(c.words));
    EXPECT_EQ(fish(c.words), c.want);
  }
}

}  // namespace
}  // namespace crate_warden
