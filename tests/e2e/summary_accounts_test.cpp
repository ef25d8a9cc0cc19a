// SPDX-License-Identifier: MIT
// summary-report --per-account from the outside: the report as without the option, byte for
// byte, then the table of accounts; the table's totals are the report's where every object lies
// in an account; the same figures in the metrics file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/report_text.hpp"
#include "tests/support/support.hpp"

namespace crate_warden {
namespace {

namespace fs = std::filesystem;

constexpr time_t kJan2026 = 1767225600;  // 2026-01-01 00:00:00 UTC

void file(const std::string& path, std::size_t size, time_t mtime) {
  test::makeDirs(fs::path(path).parent_path());
  test::writeFile(path, std::string(size, 'x'));
  const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

uint64_t sizeOf(const std::string& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_size);
}

constexpr std::string_view kOkLine = "\nOK: Completed successfully. All defined checks pass.\n";

// The printed report (the report file's text, then a blank line and the result line) without
// its first three lines (the box with the time of the run) and without the result line.
std::string body(const std::string& out) {
  EXPECT_TRUE(out.ends_with(kOkLine)) << out;
  std::size_t at = 0;
  for (int i = 0; i < 3 && at != std::string::npos; ++i) at = out.find('\n', at) + 1;
  return out.substr(at, out.size() - kOkLine.size() - at);
}

TEST(SummaryPerAccount, TheReportThenTheTableOfAccounts) {
  test::TempDir base("cw_e2e_sumacct");
  // The tree on a tmpfs of its own, so that the report's usage figures are the run's alone.
  const std::string data = base / "data", root = data + "/chroot", metrics = base / "m.prom",
                    report = base / "stats.txt";
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n", group = "root:x:0:\n",
              shadow = "root:*:19000::::::\n";
  const std::vector<std::string> names = {"alice_sqlbackup", "bob_sqlbackup", "carol_sqlbackup",
                                          "locked_sqlbackup", "dave"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    passwd += fmt::format("{}:x:{}:{}::/home/{}:/bin/sh\n", name, 7000 + i, 7000 + i, name);
    group += fmt::format("{}:x:{}:\n", name, 7000 + i);
    shadow += fmt::format("{}:{}:19000:0:99999:7:::\n", name, name.starts_with("locked") ? "!" : "*");
  }
  test::TempDir logDir("cw_e2e_sumacct_log");
  test::NsOptions ns;
  ns.tmpfs = {{data, "4m", "tmpfs"}};
  ns.binds.push_back({logDir.path(), "/var/log"});
  ns.passwd = passwd;
  ns.group = group;
  ns.shadow = shadow;
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--chroot", root,  "--metrics-file", metrics, "summary-report",
                                     "-p",       report};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::runBinary(args, {"HOME=/root", "TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  };
  test::makeDirs(data);
  test::runInNamespace(ns, [&] {
    for (const auto& name : names) test::makeDirs(root + "/home/" + name);
    file(root + "/home/alice_sqlbackup/db1/a1.bak", 1000, kJan2026);
    file(root + "/home/alice_sqlbackup/db1/a2.bak", 1000, kJan2026 + 86400);
    file(root + "/home/alice_sqlbackup/db2/a3.7z", 1000, kJan2026 + 3600);
    file(root + "/home/bob_sqlbackup/b.bak", 20000, kJan2026 + 7200);
    file(root + "/home/locked_sqlbackup/l.bak", 70, kJan2026);
    file(root + "/home/dave/notes.txt", 9, kJan2026);

    const auto today = run({});
    ASSERT_TRUE(today.exitedWith(0)) << test::describe(today);
    EXPECT_EQ(test::readFile(metrics).find("account_"), std::string::npos);
    const auto r = run({"--per-account"});
    ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_TRUE(test::readFile(report) + std::string(kOkLine) == r.out) << "the file holds what is printed";

    // The report as before, then the table.
    const std::string was = body(today.out), is = body(r.out);
    ASSERT_GT(is.size(), was.size());
    ASSERT_EQ(is.substr(0, was.size()), was) << is;
    const std::string raw = is.substr(was.size());
    const std::string table = std::regex_replace(raw, std::regex(R"(\d+h\d+m\d+s)"), "AGE");
    // alice's bytes: her three files, the two database directories and her home's own entry.
    const std::string a = root + "/home/alice_sqlbackup";
    const uint64_t alice = 3000 + sizeOf(a + "/db1") + sizeOf(a + "/db2") + sizeOf(a);
    const uint64_t bob = 20000 + sizeOf(root + "/home/bob_sqlbackup");
    const uint64_t carol = sizeOf(root + "/home/carol_sqlbackup");
    ASSERT_GT(bob, alice) << "bob's row comes first";
    const std::string rows[] = {
        fmt::format("bob_sqlbackup│1│{}│2026-01-01 02:00:00 UTC│AGE", bob),
        fmt::format("alice_sqlbackup│3│{}│2026-01-02 00:00:00 UTC│AGE", alice),
        fmt::format("carol_sqlbackup│0│{}│-│-", carol),
        fmt::format("Total (3 accounts)│4│{}││", alice + bob + carol),
    };
    // Cells without their padding, in order.
    std::string cells = std::regex_replace(table, std::regex(" +│ +| +│|│ +"), "│");
    cells = std::regex_replace(cells, std::regex("┃ +| +┃"), "┃");
    for (const auto& row : rows)
      EXPECT_NE(cells.find("┃" + row + "┃"), std::string::npos) << row << "\n" << table;
    EXPECT_LT(cells.find("┃bob_"), cells.find("┃alice_"));
    EXPECT_LT(cells.find("┃alice_"), cells.find("┃carol_"));
    EXPECT_EQ(table.find("locked_"), std::string::npos) << "locked accounts are skipped";
    EXPECT_TRUE(table.starts_with("\n┏━")) << table;
    EXPECT_NE(table.find("┃ Account "), std::string::npos) << table;
    EXPECT_NE(table.find("│ Newest file "), std::string::npos) << table;
    // Every line of the table is as wide as its box.
    std::size_t width = 0;
    for (const auto& line : test::lines(raw)) {
      if (line.empty()) continue;
      const std::size_t w = test::columns(line);
      if (width == 0) width = w;
      EXPECT_EQ(w, width) << line;
    }

    // The table's files are the report's (every regular file but locked's and dave's lies in an
    // account); its bytes are the report's but for what lies outside the accounts.
    const uint64_t outside = sizeOf(root) + sizeOf(root + "/home") + 70 + 9 + sizeOf(root + "/home/dave") +
                             sizeOf(root + "/home/locked_sqlbackup");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(was, m, std::regex(R"(Total Used[\s\S]*?┃ B +│ (\d+) )")));
    EXPECT_EQ(std::stoull(m[1]), alice + bob + carol + outside);
    ASSERT_TRUE(std::regex_search(was, m, std::regex(R"(Files[\s\S]*?┃ Total ┃ +(\d+) )")));
    EXPECT_EQ(std::stoull(m[1]), 4u + 2u);

    const std::string prom = test::readFile(metrics);
    EXPECT_NE(
        prom.find(fmt::format(
            "crate_warden_account_bytes{{command=\"summary-report\",account=\"bob_sqlbackup\"}} {}\n", bob)),
        std::string::npos)
        << prom;
    EXPECT_NE(
        prom.find("crate_warden_account_files{command=\"summary-report\",account=\"alice_sqlbackup\"} 3\n"),
        std::string::npos)
        << prom;
    if (::access("/usr/bin/promtool", X_OK) == 0) {
      auto lint = test::runProgram({"/bin/sh", "-c", "promtool check metrics < \"$0\"", metrics});
      EXPECT_TRUE(lint.exitedWith(0)) << test::describe(lint) << prom;
    }
  });
}

}  // namespace
}  // namespace crate_warden
