// SPDX-License-Identifier: MIT
// Names that customers choose, as the tool writes them. A directory name cannot add a line or
// performance data to the result line, nor an entry to the permissions report; a line feed or a
// carriage return in a name cannot hide a backup; a path of any depth is written shortened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "tests/support/deep_tree.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;

constexpr time_t kOld = 1577836800;  // 2020-01-01

// A directory name that, written raw, ends the result line's text at "|" with performance data
// and adds a second line that reads like a clean result.
const std::string kForged = "inj|'pwned'=666;1;1\nOK: everything is fine | 'x'=0";
const std::string kForgedShown = R"(inj¦'pwned'=666;1;1\nOK: everything is fine ¦ 'x'=0)";

void setOld(const std::string& path) {
  const struct timespec ts[2] = {{kOld, 0}, {kOld, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct NamesRun {
  RunResult result;
  std::string log;
};

// One account, cust_sqlbackup, whose home root below the chroot tree holds the test's files.
class Names : public ::testing::Test {
 protected:
  // Runs the binary with args after `shell` ran in the child's mount namespace.
  NamesRun run(const std::vector<std::string>& args, const std::string& shell = "",
               bool dropDacCaps = false) {
    TempDir logDir("cw_e2e_names_log");
    test::NsOptions ns = test::oneAccountNs(logDir.path(), dir_.path());
    ns.dropDacCaps = dropDacCaps;
    ns.exec = {"/bin/sh", "-c", "set -e\n" + shell + "\nexec \"$0\" \"$@\"", test::crateWardenBinary()};
    ns.exec.insert(ns.exec.end(), args.begin(), args.end());
    NamesRun r{test::runInNamespace(ns), ""};
    const std::string logFile = logDir / "cratewarden/cratewarden.log";
    if (fs::exists(logFile)) r.log = test::readFile(logFile);
    return r;
  }

  void file(const std::string& path, bool old) {
    test::makeDirs(fs::path(path).parent_path());
    test::writeFile(path, "backup");
    if (old) setOld(path);
  }

  TempDir dir_{"cw_e2e_names"};
  std::string root_ = dir_ / "chroot";
  std::string home_ = root_ + "/home/cust_sqlbackup";
};

// Each failure names the forged directory; the result line shows it escaped, writes at most ten
// errors and says how many more the log has.
TEST_F(Names, AFileNameCannotWriteTheResultLine) {
  file(home_ + "/" + kForged + "/old.bak", true);
  for (int i = 0; i < 12; ++i) file(home_ + fmt::format("/z{:02}.bak", i), true);
  const std::string readOnly = fmt::format("mount --bind -o ro {0} {0}", root_);
  const std::string forgedPath = home_ + "/" + kForgedShown;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string shell;
    bool unreadable;        // the forged directory at mode 0, read without DAC capabilities
    std::string firstLine;  // the whole first line
    std::size_t lines;      // lines written
    std::string last;       // the last line
  };
  const std::vector<Case> cases = {
      {"cull on a read-only tree",
       {"-c", root_, "cull", "-a", "720h"},
       readOnly,
       false,
       "UNKNOWN: remove " + forgedPath + "/old.bak: read-only file system",
       11,
       "… and 3 more errors; see the log"},
      {"permissions on a read-only tree",
       {"-c", root_, "permissions", "-r", dir_ / "perms.report"},
       readOnly,
       false,
       "",
       11,
       "… and 5 more errors; see the log"},
      {"check-file-age over an unreadable directory",
       {"-c", root_, "check-file-age", "-a", "24h"},
       "",
       true,
       "UNKNOWN: open " + forgedPath + ": permission denied",
       1,
       ""},
      // A check and a dry run without a report only count their hits, with the same errors.
      {"cull --check over an unreadable directory",
       {"-c", root_, "cull", "-a", "720h", "--check"},
       "",
       true,
       "UNKNOWN: open " + forgedPath + ": permission denied",
       1,
       ""},
      {"cull --dry-run over an unreadable directory",
       {"-c", root_, "cull", "-a", "720h", "--dry-run"},
       "",
       true,
       "UNKNOWN: open " + forgedPath + ": permission denied",
       1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unreadable) {
      ASSERT_EQ(::chmod((home_ + "/" + kForged).c_str(), 0), 0);
    }
    NamesRun r = run(c.args, c.shell, c.unreadable);
    ASSERT_EQ(::chmod((home_ + "/" + kForged).c_str(), 0755), 0);
    EXPECT_TRUE(r.result.exitedWith(3)) << test::describe(r.result) << r.log;
    EXPECT_EQ(r.result.out.find('|'), std::string::npos) << r.result.out;
    auto lines = linesOf(r.result.out);
    ASSERT_EQ(lines.size(), c.lines) << r.result.out;
    EXPECT_TRUE(lines[0].starts_with("UNKNOWN: ")) << r.result.out;
    if (!c.firstLine.empty()) {
      EXPECT_EQ(lines[0], c.firstLine);
    }
    if (!c.last.empty()) {
      EXPECT_EQ(lines.back(), c.last);
    }
    EXPECT_NE(r.result.out.find(forgedPath), std::string::npos) << r.result.out;
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_FALSE(lines[i].starts_with("OK")) << lines[i];
    // The log keeps every error, also those the result line only counts.
    if (c.lines == 11) {
      EXPECT_NE(r.log.find("z11.bak"), std::string::npos) << r.log;
    }
  }
}

TEST_F(Names, APermissionsReportEntryIsAlwaysItsTwoLines) {
  // The names end a path line early and write a description and a made-up entry after it (the
  // slashes in the text make it a chain of directories, each of them mismatched).
  const std::string fake = fmt::format(
      "x:\n\t(0:0, 420/0o644 (-rw-r--r--), ----------------------) does not match (4000:4000, 432/0o660 "
      "(-rw-rw----), ----i-----------------)!\nFile {}/FORGED.bak",
      home_);
  file(home_ + "/" + fake + "/real.bak", false);
  const std::string report = dir_ / "perms.report";
  NamesRun r = run({"-c", root_, "permissions", "-k", "-r", report});
  EXPECT_TRUE(r.result.exitedWith(2)) << test::describe(r.result) << r.log;
  EXPECT_EQ(r.result.out, "CRIT: 11 of 11 total paths are mismatched; see " + report + " for details.\n");

  const std::string text = test::readFile(report);
  auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 5u + 2 * 11) << text;
  for (std::size_t i = 5; i < lines.size(); i += 2) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(lines[i].starts_with("Directory " + home_) || lines[i].starts_with("File " + home_));
    EXPECT_TRUE(lines[i].ends_with(":"));
    EXPECT_EQ(lines[i].find('\t'), std::string::npos);
    EXPECT_TRUE(lines[i + 1].starts_with("\t(") && lines[i + 1].ends_with(")!")) << lines[i + 1];
  }
  EXPECT_EQ(lines[lines.size() - 2], "File " + home_ + "/" + text::escapeControls(fake) + "/real.bak:");
}

// "^.*\.(7z|bak)$" with "." across line feeds: each of these is one name, and a backup.
TEST_F(Names, LineFeedsAndCarriageReturnsCannotHideABackup) {
  const std::vector<std::string> names = {"db\n2020.bak", "db\r2021.7z", "\n\xff\n.bak", "db.bak\nnot"};
  for (const auto& n : names) file(home_ + "/" + n, false);

  NamesRun age = run({"-c", root_, "check-file-age", "-a", "24h"});
  EXPECT_TRUE(age.result.exitedWith(0)) << test::describe(age.result) << age.log;
  EXPECT_EQ(age.result.out, "OK: 3 files under '" + root_ + "' are newer than '24h0m0s'.\n");

  const std::string report = dir_ / "perms.report";
  NamesRun perms = run({"-c", root_, "permissions", "-r", report});
  EXPECT_TRUE(perms.result.exitedWith(0)) << test::describe(perms.result) << perms.log;
  const std::string text = test::readFile(report);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(text::escapeControls(names[i]));
    EXPECT_NE(text.find("File " + home_ + "/" + text::escapeControls(names[i]) + ":\n"), std::string::npos)
        << text;
    struct ::stat st {};
    ASSERT_EQ(::lstat((home_ + "/" + names[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4000u);
    setOld(home_ + "/" + names[i]);
  }
  setOld(home_ + "/" + names[3]);

  NamesRun cull = run({"-c", root_, "cull", "-a", "720h"});
  EXPECT_TRUE(cull.result.exitedWith(0)) << test::describe(cull.result) << cull.log;
  EXPECT_NE(cull.log.find("Finished culling 3 files"), std::string::npos) << cull.log;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(home_ + "/" + names[i])) << i;
  EXPECT_TRUE(fs::exists(home_ + "/" + names[3]));
}

// What a terminal obeys (a C1 CSI, as a character and as the raw byte of an 8-bit terminal; a
// bidirectional override and isolate; a line separator) and what shows as nothing (a
// right-to-left mark, a zero-width joiner, a tag character) reach no output raw: the result
// line, the log and the permissions report show the log's escapes, the cull report JSON's.
TEST_F(Names, TerminalControlsInANameAreEscapedWhereverItIsShown) {
  const std::string name =
      "c1\u009b2J-byte\x9b"
      "0;t-bidi\u202e\u2066-sep\u2028-rlm\u200f-zwj\u200d-tag\U000E0041.d";
  const std::string shown =
      home_ + "/" +
      R"(c1\u009b2J-byte\x9b0;t-bidi\u202e\u2066-sep\u2028-rlm\u200f-zwj\u200d-tag\U000e0041.d)";
  const std::string inJson =
      home_ + "/" +
      R"(c1\u009b2J-byte\ufffd0;t-bidi\u202e\u2066-sep\u2028-rlm\u200f-zwj\u200d-tag\udb40\udc41.d)";
  ASSERT_EQ(text::escapeControls(home_ + "/" + name), shown);
  file(home_ + "/" + name + "/old.bak", true);
  auto noRaw = [&](const std::string& out) {
    for (const std::string raw :
         {"\u009b", "-byte\x9b", "\u202e", "\u2066", "\u2028", "\u200f", "\u200d", "\U000E0041"})
      EXPECT_EQ(out.find(raw), std::string::npos) << text::escapeControls(raw) << " in " << out;
  };

  NamesRun readOnly =
      run({"-c", root_, "cull", "-a", "720h"}, fmt::format("mount --bind -o ro {0} {0}", root_));
  EXPECT_TRUE(readOnly.result.exitedWith(3)) << test::describe(readOnly.result);
  EXPECT_EQ(readOnly.result.out, "UNKNOWN: remove " + shown + "/old.bak: read-only file system\n");
  EXPECT_NE(readOnly.log.find(shown + "/old.bak"), std::string::npos) << readOnly.log;
  noRaw(readOnly.log);

  const std::string report = dir_ / "perms.report";
  NamesRun perms = run({"-c", root_, "permissions", "-k", "-r", report});
  EXPECT_TRUE(perms.result.exitedWith(2)) << test::describe(perms.result);
  const std::string permsText = test::readFile(report);
  EXPECT_NE(permsText.find("\nDirectory " + shown + ":\n\t("), std::string::npos) << permsText;
  EXPECT_NE(permsText.find("\nFile " + shown + "/old.bak:\n\t("), std::string::npos) << permsText;
  noRaw(permsText);
  noRaw(perms.log);

  const std::string reports = dir_ / "reports";
  NamesRun cull = run({"-c", root_, "cull", "-k", "-a", "720h", "-r", reports + "/"});
  EXPECT_TRUE(cull.result.exitedWith(1)) << test::describe(cull.result);
  std::vector<fs::path> written(fs::directory_iterator(reports), fs::directory_iterator{});
  ASSERT_EQ(written.size(), 1u);
  const std::string json = test::readFile(written[0]);
  EXPECT_NE(json.find("\"" + inJson + "/old.bak\""), std::string::npos) << json;
  noRaw(json);
  EXPECT_EQ(nlohmann::json::parse(json)["pruned"].size(), 1u);
}

// futimens at the end of a chain that no single path can name.
void setOldInChain(const std::string& base, const std::string& chain, const std::string& name) {
  int fd = ::open(base.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const fs::path parts(chain);
  for (const auto& part : parts) {
    int next = ::openat(fd, part.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << part.native().size();
    fd = next;
  }
  const struct timespec ts[2] = {{kOld, 0}, {kOld, 0}};
  EXPECT_EQ(::utimensat(fd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  ::close(fd);
}

TEST_F(Names, PathsLongerThan4096BytesAreWrittenShortened) {
  test::makeDirs(home_);
  const std::string chain = test::makeDeepChain(home_, 24, 'd', "deep.bak", "backup");
  setOldInChain(home_, chain, "deep.bak");
  const std::string full = home_ + "/" + chain + "/deep.bak";
  ASSERT_GT(full.size(), 6000u);
  const std::string shortened = full.substr(0, 2048) + "/…/" + full.substr(full.size() - 1024);

  const std::string report = dir_ / "perms.report";
  NamesRun perms = run({"-c", root_, "permissions", "-k", "-r", report});
  EXPECT_TRUE(perms.result.exitedWith(2)) << test::describe(perms.result) << perms.log;
  const std::string text = test::readFile(report);
  EXPECT_NE(text.find("\nFile " + shortened + ":\n\t("), std::string::npos);
  for (const auto& line : linesOf(text)) EXPECT_LE(line.size(), 4096u + 16) << line.substr(0, 80);

  const std::string reports = dir_ / "reports";
  NamesRun cull = run({"-c", root_, "cull", "-k", "-a", "720h", "-r", reports + "/"});
  EXPECT_TRUE(cull.result.exitedWith(1)) << test::describe(cull.result) << cull.log;
  ASSERT_TRUE(fs::is_directory(reports));
  std::vector<fs::path> written(fs::directory_iterator(reports), fs::directory_iterator{});
  ASSERT_EQ(written.size(), 1u);
  auto json = nlohmann::json::parse(test::readFile(written[0]));
  ASSERT_EQ(json["pruned"].size(), 1u) << json.dump();
  EXPECT_EQ(json["pruned"].begin().key(), shortened);
}

}  // namespace
}  // namespace crate_warden
