// SPDX-License-Identifier: MIT
// The examples of the manual page and the README run as written and end as they say. An
// example is a block after a marker line ("; example" in the page's scdoc source, "<!-- example
// -->" in the README): a fenced block in the page, an indented block in the README. In it, a line
// "$ COMMAND" is run; the lines after it, up to the next command, are its output (standard output
// and error), with "(exit status N)" for its status (0 when not shown). The commands of a block
// run in order on one sample server (scripts/lib/sample-server.sh, which scripts/demo runs too) in
// a private mount and PID namespace.
// A marker "example needs systemd" marks a block that only a booted systemd can run.
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;

struct Command {
  std::string line;
  std::vector<std::string> output;
  int status = 0;
};

struct Example {
  std::string where;  // "README.md:88"
  bool needsSystemd = false;
  std::vector<Command> commands;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The commands of a block's lines.
std::vector<Command> parseTranscript(const std::vector<std::string>& lines) {
  std::vector<Command> commands;
  for (const auto& line : lines) {
    if (line.starts_with("$ ")) {
      commands.push_back({line.substr(2), {}, 0});
      continue;
    }
    if (commands.empty()) continue;
    int status = 0;
    if (std::sscanf(line.c_str(), "(exit status %d)", &status) == 1) {
      commands.back().status = status;
    } else {
      commands.back().output.push_back(line);
    }
  }
  for (auto& c : commands) {
    while (!c.output.empty() && c.output.back().empty()) c.output.pop_back();
  }
  return commands;
}

// Blocks after marker lines: fenced by "```" (fenced) or indented by four blanks.
std::vector<Example> extract(const std::string& path, const std::string& marker, bool fenced) {
  std::vector<Example> examples;
  std::vector<std::string> lines = splitLines(test::readFile(path));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(marker)) continue;
    Example ex;
    ex.where = fmt::format("{}:{}", fs::path(path).filename().string(), i + 1);
    ex.needsSystemd = lines[i].find("needs systemd") != std::string::npos;
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].empty()) ++j;
    std::vector<std::string> block;
    if (fenced) {
      if (j < lines.size() && lines[j] == "```") {
        for (++j; j < lines.size() && lines[j] != "```"; ++j) block.push_back(lines[j]);
      }
    } else {
      for (; j < lines.size() && (lines[j].empty() || lines[j].starts_with("    ")); ++j) {
        block.push_back(lines[j].empty() ? "" : lines[j].substr(4));
      }
    }
    ex.commands = parseTranscript(block);
    EXPECT_FALSE(ex.commands.empty()) << ex.where << ": a marked example without a command";
    examples.push_back(std::move(ex));
  }
  return examples;
}

const std::string kManSource = std::string(CW_BINARY_DIR) + "/dist/man/crate_warden.8.scd";
const std::string kReadme = std::string(CW_SOURCE_DIR) + "/README.md";

// Runs an example's commands on a fresh sample server and compares each with the text.
void runExample(const Example& ex) {
  SCOPED_TRACE(ex.where);
  test::TempDir root("cw_examples");  // the server's own root is made in it
  test::NsOptions o;
  o.newPid = true;  // check-mount reads the mount table of PID 1
  o.exec = {"bash", std::string(CW_SOURCE_DIR) + "/scripts/lib/sample-server.sh", root.path(), CW_SOURCE_DIR,
            fs::path(test::crateWardenBinary()).parent_path().string()};
  for (const auto& c : ex.commands) o.exec.push_back(c.line);
  o.run.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
  auto r = test::runInNamespace(o);
  ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);

  std::vector<std::string> lines = splitLines(r.out);
  std::size_t at = 0;
  for (std::size_t n = 1; n <= ex.commands.size(); ++n) {
    const Command& c = ex.commands[n - 1];
    SCOPED_TRACE("$ " + c.line);
    auto start = std::find(lines.begin() + at, lines.end(), fmt::format("<<command {}>>", n));
    ASSERT_NE(start, lines.end()) << test::describe(r);
    std::vector<std::string> output;
    int status = -1;
    for (auto it = start + 1; it != lines.end(); ++it) {
      if (std::sscanf(it->c_str(), "<<status %*d %d>>", &status) == 1 && it->starts_with("<<status ")) {
        at = static_cast<std::size_t>(it - lines.begin());
        break;
      }
      output.push_back(*it);
    }
    while (!output.empty() && output.back().empty()) output.pop_back();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(fmt::format("{}", fmt::join(output, "\n")), fmt::format("{}", fmt::join(c.output, "\n")));
  }
}

void runRunnable(const std::vector<Example>& examples) {
  ASSERT_FALSE(examples.empty()) << "no marked examples";
  for (const auto& ex : examples) {
    if (!ex.needsSystemd) runExample(ex);
  }
}

// One test for both documents; each block's sample server stands in a root of its own, so the
// host's /data is neither made nor touched.
TEST(Examples, ManPageAndReadmeExamplesRunAsWritten) {
  {
    SCOPED_TRACE("crate_warden(8)");
    runRunnable(extract(kManSource, "; example", true));
  }
  {
    SCOPED_TRACE("README.md");
    runRunnable(extract(kReadme, "<!-- example", false));
  }
}

// `systemctl enable --now` needs systemd as PID 1 and would change the host: such examples are
// listed, never run here.
TEST(Examples, SystemdExamplesNeedABootedSystem) {
  std::vector<std::string> commands;
  for (const auto& path : {kManSource, kReadme}) {
    for (const auto& ex : extract(path, path == kReadme ? "<!-- example" : "; example", path != kReadme)) {
      if (!ex.needsSystemd) continue;
      for (const auto& c : ex.commands) commands.push_back(fmt::format("{}: {}", ex.where, c.line));
    }
  }
  if (commands.empty()) return;
  GTEST_SKIP() << "these examples need a booted systemd and would change the host's units; not run in "
                  "a test namespace:\n"
               << fmt::format("{}", fmt::join(commands, "\n"));
}

}  // namespace
}  // namespace crate_warden
