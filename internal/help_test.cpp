// SPDX-License-Identifier: MIT
#include "internal/help.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "cmd/crate_warden/commands.hpp"

namespace crate_warden::internal {
namespace {

// Checks the help text by searching the rendered lines, with helpers that split the text and find
// a line by a fragment. The cases cover wrapping at several widths, the layout of the option
// column and the joining of words. The subcommand table is the program's own, so changed option
// descriptions can break these tests.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string lineWith(const std::string& help, std::string_view needle) {
  for (const auto& l : lines(help))
    if (l.find(needle) != std::string::npos) return l;
  return "";
}

TEST(Help, WrapsToTheWidthWithoutLosingWords) {
  const Subcommand* perms = cli::findSubcommand("permissions");
  for (int width : {60, 80, 132}) {
    SCOPED_TRACE(width);
    std::string help = helpText(cli::subcommands(), perms, "crate_warden", width);
    for (const auto& l : lines(help)) {
      // Only a single word too long for the column may overrun it.
      if (static_cast<int>(l.size()) > width) {
        // Looks for a blank after the indentation; finding none proves that the line is a single
        // word.
        EXPECT_EQ(l.find(' ', l.find_first_not_of(' ')), std::string::npos) << l;
      }
    }
    // Undoes the wrapping by joining the lines without their indentation, so a phrase is found
    // wherever it was broken.
    std::string flat;
    for (const auto& l : lines(help)) {
      auto start = l.find_first_not_of(' ');
      // A blank line has no first character, and substr would throw on npos.
      if (start != std::string::npos) flat += l.substr(start) + " ";
    }
    EXPECT_NE(
        flat.find("It is *not* recommended to set this AND -i/--immut-age-dir; choose neither or only one. "
                  "[$CRTWDN_PRMCK_APND_DIR]"),
        std::string::npos);
  }
}

TEST(Help, OptionColumnShowsValuesChoicesDefaultsAndVariables) {
  std::string mount = helpText(cli::subcommands(), cli::findSubcommand("cm"), "cw", 200);
  // "Usage:" and its line feed take 7 characters, so the search from there finds the end of the
  // second line. The alias "cm" was looked up, yet the primary name is shown.
  EXPECT_EQ(mount.substr(0, mount.find('\n', 7)), "Usage:\n  cw [OPTIONS] check-mount [check-mount-OPTIONS]");
  // lineWith returns an empty text when no line matches, so this asserts that the fragment exists.
  EXPECT_NE(lineWith(mount, "-t, --ceph-type=[rbd|cephfs|s3]  If specified and -x/--ceph"), "");
  EXPECT_NE(lineWith(mount, "-x, --ceph  "), "");
  EXPECT_NE(mount.find("\n\n[check-mount command options]\n"), std::string::npos);

  // The width is large enough to keep these descriptions on one line, which ends_with relies on.
  std::string cull = helpText(cli::subcommands(), cli::findSubcommand("cull"), "crate_warden", 300);
  EXPECT_TRUE(lineWith(cull, "--workers=").ends_with("overload CPU. (default: 4096) [$CRTWDN_CULL_WORKERS]"));
  EXPECT_TRUE(lineWith(cull, "--version").ends_with("  Print the version and exit."));
  EXPECT_TRUE(lineWith(cull, "--help").ends_with("  Show this help message"));
}

TEST(Help, JoinOr) {
  EXPECT_EQ(joinOr({}), "");
  EXPECT_EQ(joinOr({"a"}), "a");
  EXPECT_EQ(joinOr({"a", "b"}), "a or b");
  EXPECT_EQ(joinOr({"rbd", "cephfs", "s3"}), "rbd, cephfs or s3");
}

}  // namespace
}  // namespace crate_warden::internal
