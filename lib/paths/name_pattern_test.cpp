// SPDX-License-Identifier: MIT
#include "lib/paths/name_pattern.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace crate_warden::paths {
namespace {

// A base name or an account name is one unit: "." crosses line feeds, "^" and "$" are its
// start and end, never those of a line inside it.
TEST(NamePattern, ANameWithLineFeedsIsOneUnit) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  const std::vector<Case> cases = {
      {R"(^.*\.(7z|bak)$)", "db\n2020.bak", true},
      {R"(^.*\.(7z|bak)$)", "db\r2020.7z", true},
      {R"(^.*\.(7z|bak)$)", "\n\n.bak", true},
      {R"(^.*\.(7z|bak)$)", "db.bak\nnot", false},
      {"^cust.*_sqlbackup$", "cust\nevil_sqlbackup", true},
      {"^evil", "cust\nevil_sqlbackup", false},
      {"(?i)_sqlbackup$", "cust_sqlbackup\nroot", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.name);
    RE2 re(c.pattern, namePatternOptions());
    ASSERT_TRUE(re.ok()) << re.error();
    EXPECT_EQ(RE2::PartialMatch(c.name, re), c.match);
  }
}

}  // namespace
}  // namespace crate_warden::paths
