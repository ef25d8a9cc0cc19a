// SPDX-License-Identifier: MIT
#include "version/semver.hpp"

#include <gtest/gtest.h>

namespace crate_warden::version::semver {
namespace {

TEST(Semver, ValidityAndCanonicalForms) {
  struct Case {
    const char* v;
    const char* canonical;  // "" for an invalid version
    const char* majorMinor;
  };
  const Case cases[] = {
      {"v3.1.0", "v3.1.0", "v3.1"},
      {"v3.1.0-abc1234+3", "v3.1.0-abc1234", "v3.1"},
      {"v3.1.0+0.dirty", "v3.1.0", "v3.1"},
      {"v3.1.0-abc1234+3.dirty", "v3.1.0-abc1234", "v3.1"},
      {"v1.0.0-rc.1+build.5", "v1.0.0-rc.1", "v1.0"},
      {"v0.0.0", "v0.0.0", "v0.0"},
      {"v10.20.30", "v10.20.30", "v10.20"},
      // Missing minor and patch numbers read as 0, also before a pre-release part.
      {"v3", "v3.0.0", "v3.0"},
      {"v3.1", "v3.1.0", "v3.1"},
      {"v3.1-abc1234+2", "v3.1.0-abc1234", "v3.1"},
      // A numeric pre-release identifier has no leading zero; mixed or build ones may.
      {"v3.1.0-0123456+1", "", ""},
      {"v3.1.0-0", "v3.1.0-0", "v3.1"},
      {"v3.1.0-0a12345", "v3.1.0-0a12345", "v3.1"},
      {"v3.1.0-x.-.y", "v3.1.0-x.-.y", "v3.1"},
      {"v3.1.0+0123", "v3.1.0", "v3.1"},
      {"v01.0.0", "", ""},
      {"v1.02.0", "", ""},
      {"v1.0.00", "", ""},
      {"3.1.0", "", ""},
      {"V3.1.0", "", ""},
      {"", "", ""},
      {"v", "", ""},
      {"v1.", "", ""},
      {"v1.0.0.0", "", ""},
      {"v1.0.0-", "", ""},
      {"v1.0.0+", "", ""},
      {"v1.0.0-a..b", "", ""},
      {"v1.0.0-a.", "", ""},
      {"v1.0.0+a_b", "", ""},
      {"v1.0.0+a+b", "", ""},
      {"v1.0.0 ", "", ""},
      {"git-abc1234", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(isValid(c.v), *c.canonical != '\0');
    EXPECT_EQ(canonical(c.v), c.canonical);
    EXPECT_EQ(majorMinor(c.v), c.majorMinor);
  }
}

}  // namespace
}  // namespace crate_warden::version::semver
