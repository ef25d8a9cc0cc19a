// SPDX-License-Identifier: MIT
#include "internal/dump.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/crate_warden/commands.hpp"

namespace crate_warden::internal {
namespace {

TEST(Dump, RecordIsTypedFieldByField) {
  Cksum c{"/etc/crate_warden_cksum.toml"};
  EXPECT_EQ(dumpRecord(fieldsOf(std::as_const(c))),
            "(internal.Cksum) {\n CfgPath: (string) (len=28) \"/etc/crate_warden_cksum.toml\"\n}");
  // The value is six bytes once the C++ escapes are resolved (a, quote, b, backslash, c, line
  // feed). The dump must report that raw length, not the nine characters its escaped form takes.
  Cksum odd{"a\"b\\c\n"};
  EXPECT_EQ(dumpRecord(fieldsOf(std::as_const(odd))),
            "(internal.Cksum) {\n CfgPath: (string) (len=6) \"a\\\"b\\\\c\\n\"\n}");

  // With indent 1 the fields move to two spaces and the closing brace to one, while the opening
  // line gets no indent because it follows a field name in a nested dump. An absent optional shows
  // its pointer type and nil.
  CheckUptime u{std::chrono::hours(1), std::nullopt};
  EXPECT_EQ(dumpRecord(fieldsOf(std::as_const(u)), 1),
            "(internal.CheckUptime) {\n  MaxUptimeCrit: (time.Duration) 1h0m0s,\n"
            "  MaxUptimeWarn: (*time.Duration)(nil)\n }");
}

TEST(Dump, ArgsHoldEveryGroup) {
  Args a;
  a.CullOld.SumReportDmode = 0750;
  a.CheckFH.CritPcnt = 2.5;
  std::string d = dumpArgs(cli::subcommands(), a);
  EXPECT_TRUE(d.starts_with("(internal.Args) {\n Common: (internal.Common) {\n  Version: (bool) false,\n"));
  EXPECT_TRUE(d.ends_with("  Grp: (string) (len=0) \"\",\n  Rstats: (bool) false,\n  PerAccount: (bool) false,\n"
                          "  UsrPtrn: (string) (len=0) \"\"\n }\n}"));
  // The line feed and single space before the name match only a group header at depth one, since
  // fields inside a group are indented by two.
  for (const auto& s : cli::subcommands())
    EXPECT_NE(d.find(fmt::format("\n {}: (internal.", s.argsField)), std::string::npos);
  EXPECT_NE(d.find("  SumReportDmode: (os.FileMode) 0o750,\n"), std::string::npos);
  EXPECT_NE(d.find("  CritPcnt: (*float64)(2.5),\n"), std::string::npos);
}

TEST(Dump, GoSyntax) {
  // Unlike the typed dump, a present optional prints as its bare value here, 59m0s with no type
  // around it.
  CheckUptime u{std::chrono::hours(1), std::chrono::minutes(59)};
  EXPECT_EQ(goSyntax(fieldsOf(std::as_const(u))),
            "internal.CheckUptime{MaxUptimeCrit:1h0m0s, MaxUptimeWarn:59m0s}");
  CheckMount m{"/m", true, std::nullopt, "f"};
  EXPECT_EQ(goSyntax(fieldsOf(std::as_const(m))),
            "internal.CheckMount{Mount:\"/m\", EnforceCeph:true, CephType:nil, Fpath:\"f\"}");
}

}  // namespace
}  // namespace crate_warden::internal
