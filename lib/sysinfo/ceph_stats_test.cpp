// SPDX-License-Identifier: MIT
// The attribute reads off CephFS; their answers on the cluster are proven by tests/e2e/ceph.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "lib/sysinfo/ceph_stats.hpp"
#include "lib/sysinfo/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace crate_warden::sysinfo {
namespace {

TEST(CephStats, ReadsAttributesOfAnyLengthAndNamesFailures) {
  test::TempDir dir("cw_ceph_stats");
  sysinfo::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Longer than the first read's buffer: read again at its own size.
  for (const std::string& value : {std::string("12"), std::string(300, 'v'), std::string()}) {
    SCOPED_TRACE(value.size());
    if (::fsetxattr(fd.get(), "trusted.cw_test", value.data(), value.size(), 0) != 0)
      GTEST_SKIP() << "no trusted.* attributes here: " << errnoMessage(errno);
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
  EXPECT_TRUE(r.error().text().starts_with("getxattr ceph.dir.rsubdirs " + dir.path() + ": "))
      << r.error().text();
}

}  // namespace
}  // namespace crate_warden::sysinfo
