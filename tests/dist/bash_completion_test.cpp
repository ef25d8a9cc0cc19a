// SPDX-License-Identifier: MIT
// The generated bash completion, loaded into bash and called the way readline calls it.
#include <algorithm>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmd/crate_warden/commands.hpp"
#include "internal/help.hpp"
#include "internal/options.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

const std::string kCompletion = std::string(CW_BINARY_DIR) + "/dist/bash-completion/crate_warden";

// Sources the completion, sets COMP_WORDS to words (the last one is completed) and prints
// the sorted COMPREPLY one per line.
const char kDriver[] = R"(
set -u
source "$1" || exit 9
shift
complete -p crate_warden >/dev/null || exit 8
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
_crate_warden
printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
)";

std::set<std::string> complete(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"bash", "--norc", "--noprofile", "-c", kDriver, "driver", kCompletion};
  argv.insert(argv.end(), words.begin(), words.end());
  auto r = test::runProgram(argv);
  EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
  EXPECT_EQ(r.err, "");
  std::set<std::string> replies;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) replies.insert(line);
  }
  return replies;
}

using Words = std::set<std::string>;

TEST(BashCompletion, CompletesCommandsOptionsAndChoices) {
  struct Case {
    std::vector<std::string> words;
    Words want;
  };
  const Case cases[] = {
      // Aliases only when no name fits.
      {{"crate_warden", "cu"}, {"cull"}},
      {{"crate_warden", "su"}, {"summary-report"}},
      {{"crate_warden", "sum"}, {"summary-report"}},
      {{"crate_warden", "c-"}, {"c-f-h", "c-fa", "c-fh", "c-m", "c-mu", "c-u"}},
      {{"crate_warden", "--de"}, {"--debug", "--detail"}},
      {{"crate_warden", "cull", "--d"}, {"--debug", "--detail", "--dmode", "--dry-run"}},
      // Root options with values are skipped on the way to the subcommand, in every form.
      {{"crate_warden", "-c", "/srv/chroot", "prune", "--rep"}, {"--report-dir"}},
      {{"crate_warden", "--chroot", "=", "/srv/chroot", "perms", "--rep"}, {"--report"}},
      {{"crate_warden", "-dc", "/srv/chroot", "trim", "--rep"}, {"--report-dir"}},
      {{"crate_warden", "-c/srv/chroot", "usage", "--q"}, {"--quiet"}},
      // The values of choice options, after a blank, after "=" split off by bash, or whole.
      {{"crate_warden", "check-mount", "--ceph-type", ""}, {"cephfs", "rbd", "s3"}},
      {{"crate_warden", "cm", "-t", "r"}, {"rbd"}},
      {{"crate_warden", "check-mount", "--ceph-type", "=", "c"}, {"cephfs"}},
      {{"crate_warden", "check-mount", "--ceph-type", "="}, {"cephfs", "rbd", "s3"}},
      {{"crate_warden", "check-mount", "--ceph-type=s"}, {"--ceph-type=s3"}},
      // Values with nothing to offer (files for paths: completion_test.cpp); words after the
      // subcommand are left to the default completion.
      {{"crate_warden", "cull", "--age", ""}, {}},
      {{"crate_warden", "check-uptime", "--crit=1"}, {}},
      {{"crate_warden", "cull", ""}, {}},
      {{"crate_warden", "xyzzy", "-"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    EXPECT_EQ(complete(c.words), c.want);
  }
}

// Every word of the tables: each subcommand, each option of the root and of each subcommand
// after the subcommand's name and each of its aliases, and each choice.
TEST(BashCompletion, OffersEveryWordOfTheTables) {
  static const internal::Args initial{};
  auto optionWords = [](const internal::ConstGroup& g) {
    Words ws;
    for (const auto& f : g.fields) {
      if (f.info->shortName) ws.insert(fmt::format("-{}", f.info->shortName));
      ws.insert(fmt::format("--{}", f.info->longName));
    }
    return ws;
  };
  Words root = optionWords(internal::fieldsOf(static_cast<const internal::Common&>(initial)));
  root.insert({"-h", "--help"});
  EXPECT_EQ(complete({"crate_warden", "-"}), root);

  // Names only; every alias is accepted below.
  Words commands;
  for (const auto& s : cli::subcommands()) commands.insert(std::string(s.name));
  EXPECT_EQ(complete({"crate_warden", ""}), commands);

  for (const auto& s : cli::subcommands()) {
    auto group = s.constGroup(initial);
    Words want = optionWords(group);
    want.insert(root.begin(), root.end());
    std::vector<std::string_view> words{s.name};
    words.insert(words.end(), s.aliases.begin(), s.aliases.end());
    for (auto word : words) {
      SCOPED_TRACE(word);
      EXPECT_EQ(complete({"crate_warden", std::string(word), "-"}), want);
    }
    for (const auto& f : group.fields) {
      if (f.info->choices.empty()) continue;
      EXPECT_EQ(complete({"crate_warden", std::string(s.name), fmt::format("--{}", f.info->longName), ""}),
                Words(f.info->choices.begin(), f.info->choices.end()));
    }
  }
}

}  // namespace
}  // namespace crate_warden
