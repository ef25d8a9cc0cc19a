// SPDX-License-Identifier: MIT
// Runs the build's stamp script against throwaway git repositories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace {

namespace fs = std::filesystem;
using Stamp = std::map<std::string, std::string>;

// Runs the CMake stamp script as a child process on temporary git repositories and checks the
// header it writes. The fixture gives each test its own directory, removed afterwards. stampValues
// goes through stamp and run, then reads the header back and lets parseStamp turn it into a map,
// which the tests compare with what git itself reports. Successive runs within one test write to
// the same header path, and the test of rewriting depends on that.
struct Output {
  int status;
  std::string text;
};

Output run(const std::string& command) {
  // The status stays -1 when popen fails, so a caller that expects 0 sees a failure.
  Output out{-1, ""};
  // Standard error is merged into the captured text, so a failed assertion can show the script's
  // message.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  // pclose returns a wait status rather than a plain exit code; 0 still means a normal exit with
  // code 0, and the tests compare with nothing else.
  out.status = pclose(p);
  return out;
}

// Takes off the line end that git and id print, which the stamped values do not have.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A file that cannot be opened reads as "", from which parseStamp makes an empty map.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The constants of a generated header, their \xNN escapes decoded.
Stamp parseStamp(const std::string& header) {
  Stamp values;
  static const RE2 line(R"re(inline constexpr char k(\w+)\[\] = "([^"]*)";)re");
  re2::StringPiece in(header);
  std::string name, literal;
  // Each match moves the view past itself, so the loop ends after the last constant. The key is
  // the name without its leading k: kTag is stored as "Tag". The value ends at the first quote, so
  // a quote inside it must arrive as \x22.
  while (RE2::FindAndConsume(&in, line, &name, &literal)) {
    std::string decoded;
    for (size_t i = 0; i < literal.size();) {
      // An escape takes four characters: \x3b becomes ";" and i moves on by 4.
      if (literal.compare(i, 2, "\\x") == 0) {
        decoded += static_cast<char>(std::stoi(literal.substr(i + 2, 2), nullptr, 16));
        i += 4;
      } else {
        decoded += literal[i++];
      }
    }
    values[name] = decoded;
  }
  return values;
}

class StampScript : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping comes before the directory is made, so dir_ is still empty when TearDown runs.
    if (std::string(CW_GIT_EXECUTABLE).empty()) GTEST_SKIP() << "git is not installed";
    std::string tmpl = testing::TempDir() + "cw_stamp_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    repo_ = dir_ / "repo";
    out_ = dir_ / "stamp.hpp";
    fs::create_directories(repo_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the script on source; env holds extra VAR=value words.
  Output stamp(const fs::path& source, const std::string& env = "") {
    // Inherited values of both variables are removed first and env follows, so Time and SudoUser
    // depend on the test alone. The ceiling keeps git from finding a repository above the
    // temporary directory.
    return run("env -u SOURCE_DATE_EPOCH -u SUDO_USER GIT_CEILING_DIRECTORIES=" + dir_.string() + " " + env +
               " " CW_CMAKE_COMMAND " -DCW_SOURCE_DIR=" + source.string() +
               " -DCW_STAMP_OUT=" + out_.string() +
               " -DGIT_EXECUTABLE=" CW_GIT_EXECUTABLE " -P " CW_SOURCE_DIR "/cmake/version-stamp.cmake");
  }
  Stamp stampValues(const fs::path& source, const std::string& env = "") {
    Output o = stamp(source, env);
    EXPECT_EQ(o.status, 0) << o.text;
    return parseStamp(readFile(out_));
  }
  std::string git(const std::string& args, const fs::path& where = {}) {
    // The -c settings supply an identity and switch signing off, so commits work whatever git
    // configuration the machine has.
    Output o = run("GIT_CEILING_DIRECTORIES=" + dir_.string() + " " CW_GIT_EXECUTABLE " -C " +
                   (where.empty() ? repo_ : where).string() +
                   " -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false"
                   " -c tag.gpgsign=false " +
                   args);
    EXPECT_EQ(o.status, 0) << args << ": " << o.text;
    return trimmed(o.text);
  }
  // Adds exactly one commit, with the file name as its message; the expected commit counts depend
  // on this.
  void commitFile(const std::string& name, const std::string& content) {
    std::ofstream(repo_ / name) << content;
    git("add " + name);
    git("commit -q -m " + name);
  }

  fs::path dir_, repo_, out_;
};

TEST_F(StampScript, GitValuesFollowTheRepository) {
  git("init -q");
  commitFile("a.txt", "a");
  char host[256] = {};
  // One byte less than the zero-filled buffer is offered, so the name stays terminated even when
  // cut short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string user = trimmed(run("id -un").text);

  Stamp s = stampValues(repo_, "SOURCE_DATE_EPOCH=1700000000 SUDO_USER=alice");
  // Comparing whole maps also catches a constant that is missing or extra.
  EXPECT_EQ(s, (Stamp{{"SourceControl", "git"},
                      {"Tag", ""},
                      {"PostTagCommits", ""},
                      {"Hash", git("rev-parse HEAD")},
                      {"ShortHash", git("rev-parse --short HEAD")},
                      {"Dirty", "0"},
                      {"Time", "1700000000"},
                      {"User", user},
                      {"SudoUser", "alice"},
                      {"Host", host}}));

  // Tags may contain dashes; the count is of the commits after the newest tag.
  git("tag rel-1.0-rc");
  commitFile("b.txt", "b");
  commitFile("c.txt", "c");
  s = stampValues(repo_);
  EXPECT_EQ(s["Tag"], "rel-1.0-rc");
  EXPECT_EQ(s["PostTagCommits"], "2");
  EXPECT_EQ(s["Hash"], git("rev-parse HEAD"));
  EXPECT_EQ(s["SudoUser"], "");

  git("tag v3.1.0");
  s = stampValues(repo_);
  EXPECT_EQ(s["Tag"], "v3.1.0");
  EXPECT_EQ(s["PostTagCommits"], "0");

  // Untracked files leave the build clean; a changed tracked file does not.
  std::ofstream(repo_ / "untracked.txt") << "u";
  EXPECT_EQ(stampValues(repo_)["Dirty"], "0");
  std::ofstream(repo_ / "a.txt") << "changed";
  EXPECT_EQ(stampValues(repo_)["Dirty"], "1");
}

TEST_F(StampScript, TagsWithQuotesAndSemicolonsStayIntact) {
  git("init -q");
  commitFile("a.txt", "a");
  const std::string tag = "v1;\"${x}\"";
  // The single quotes keep the shell from expanding ${x}, so git gets the tag literally.
  Output o = run(CW_GIT_EXECUTABLE " -C " + repo_.string() + " tag 'v1;\"${x}\"'");
  ASSERT_EQ(o.status, 0) << o.text;
  EXPECT_EQ(stampValues(repo_)["Tag"], tag);
}

TEST_F(StampScript, RewritesOnlyWhenAValueChanges) {
  git("init -q");
  commitFile("a.txt", "a");
  ASSERT_EQ(stamp(repo_).status, 0);

  // Pretend the stamp is old: same values, earlier time and mtime.
  std::string header = readFile(out_);
  std::string oldHeader = header;
  ASSERT_TRUE(RE2::Replace(&oldHeader, R"(kTime\[\] = "[0-9]+")", R"(kTime[] = "1000")"));
  std::ofstream(out_, std::ios::trunc) << oldHeader;
  // Access and modification time both go back to second 1000, so a rewrite would show in the
  // mtime.
  const struct timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, out_.c_str(), past, 0), 0);

  ASSERT_EQ(stamp(repo_).status, 0);
  // The current time differs from 1000, yet that alone must not cause a rewrite.
  EXPECT_EQ(readFile(out_), oldHeader);
  struct stat st {};
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);

  // A new commit changes the hash, so the header and its time are renewed.
  commitFile("b.txt", "b");
  Stamp s = stampValues(repo_);
  EXPECT_EQ(s["Hash"], git("rev-parse HEAD"));
  EXPECT_NE(s["Time"], "1000");

  // A fixed epoch wins over the kept time.
  EXPECT_EQ(stampValues(repo_, "SOURCE_DATE_EPOCH=42")["Time"], "42");
}

TEST_F(StampScript, NoGitValuesOutsideTheSourceTreesOwnRepository) {
  fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  git("init -q");
  commitFile("a.txt", "a");
  fs::path nested = repo_ / "sub";
  fs::create_directories(nested);
  // plain has no repository around it, while nested lies inside one without being its root; both
  // must give the same empty git values.
  for (const fs::path& source : {plain, nested}) {
    SCOPED_TRACE(source.filename());
    Stamp s = stampValues(source, "SOURCE_DATE_EPOCH=5");
    EXPECT_EQ(s["SourceControl"], "git");
    for (const char* key : {"Tag", "PostTagCommits", "Hash", "ShortHash", "Dirty"}) {
      EXPECT_EQ(s[key], "") << key;
    }
    EXPECT_EQ(s["Time"], "5");
    EXPECT_NE(s["Host"], "");
  }
}

TEST_F(StampScript, RefusesAnEpochThatIsNoNumber) {
  // A word, a sign and an exponent: only plain digits are accepted among these forms.
  for (const char* epoch : {"yesterday", "-5", "17e8"}) {
    SCOPED_TRACE(epoch);
    Output o = stamp(dir_, std::string("SOURCE_DATE_EPOCH=") + epoch);
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.text.find("SOURCE_DATE_EPOCH"), std::string::npos) << o.text;
  }
}

}  // namespace
