// SPDX-License-Identifier: MIT
// The attribute reads off CephFS; their answers on the cluster are proven by tests/e2e/ceph.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lib/sysinfo/ceph_stats.hpp"
#include "lib/sysinfo/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace crate_warden::sysinfo {
namespace {

// Exercises the attribute reads on a descriptor of a temporary directory, and the change time
// parser on literal texts. The first test stores its own attribute and reads it back, so it needs
// the right to set trusted names and skips itself without it. The other two expect the Ceph
// attributes to be absent, and so hold only where the temporary directory is not on CephFS.
TEST(CephStats, ReadsAttributesOfAnyLengthAndNamesFailures) {
  test::TempDir dir("cw_ceph_stats");
  sysinfo::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Longer than the first read's buffer: read again at its own size.
  for (const std::string& value : {std::string("12"), std::string(300, 'v'), std::string()}) {
    SCOPED_TRACE(value.size());
    if (::fsetxattr(fd.get(), "trusted.cw_test", value.data(), value.size(), 0) != 0)
      GTEST_SKIP() << "no trusted.* attributes here: " << errnoMessage(errno);
    // The 300-byte value overflows the first 64-byte read, is measured, then read into 301 bytes.
    // The empty value returns length 0, which must count as success.
    auto got = readXattr(fd.get(), "trusted.cw_test", dir.path());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, value);
  }
  auto missing = readXattr(fd.get(), "trusted.cw_none", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            Error("getxattr trusted.cw_none " + dir.path() + ": no data available", ENODATA));
}

TEST(CephStats, ElsewhereNotCephFs) {
  test::TempDir dir("cw_ceph_stats");
  sysinfo::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_FALSE(onCephFs(fd.get()));
  auto r = readCephRstats(fd.get(), dir.path());
  ASSERT_FALSE(r);
  // readCephRstats stops at its first failing attribute, so the name expected here depends on the
  // order in which it asks.
  EXPECT_TRUE(r.error().text().starts_with("getxattr ceph.dir.rsubdirs " + dir.path() + ": "))
      << r.error().text();
}

TEST(CephStats, RctimeSecondsFromItsText) {
  const struct {
    std::string_view text;
    std::optional<int64_t> sec;
  } cases[] = {
      {"1765791234.093000000", 1765791234}, {"1765791234", 1765791234}, {"0.5", 0},
      {"", std::nullopt}, {".5", std::nullopt}, {"-3.0", std::nullopt},
      {"17x.0", std::nullopt}, {"99999999999999999999.0", std::nullopt},
  };
  // "-3.0" parses as a number and falls to the sign check; the twenty nines exceed int64_t and
  // fail inside from_chars.
  for (const auto& c : cases) EXPECT_EQ(parseCephRctimeSeconds(c.text), c.sec) << c.text;
  test::TempDir dir("cw_ceph_stats");
  sysinfo::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(readCephRctimeSeconds(fd.get()), std::nullopt);
}

}  // namespace
}  // namespace crate_warden::sysinfo
