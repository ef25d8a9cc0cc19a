// SPDX-License-Identifier: MIT
// A customer uploading while permissions runs: files removed and uploaded again (in place, or
// under a temporary name renamed over the old one), whole directories removed and made again.
// A path that vanished or was replaced since the walk is skipped like a vanished one in cull;
// the runs answer OK or CRIT, never UNKNOWN, and a fixing run succeeds.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/hostile/scene.hpp"

namespace crate_warden::hostile {
namespace {

using ::testing::HasSubstr;

void upload(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, "backup", 6);
  ::close(fd);
}

TEST(HostileChurn, PermissionsWhileACustomerUploadsEndOkOrCritNeverUnknown) {
  constexpr int kDirs = 20, kFiles = 30, kRounds = 4;
  Scene s;
  s.run([&] {
    auto dirOf = [&](int d) { return fmt::format("{}/churn/d{}", s.home, d); };
    for (int d = 0; d < kDirs; ++d) {
      for (int f = 0; f < kFiles; ++f) oldFile(fmt::format("{}/f{}.bak", dirOf(d), f));
    }
    std::atomic<bool> stop{false};
    std::atomic<long> changes{0};
    std::thread customer([&] {
      for (unsigned i = 0; !stop.load(); ++i) {
        const std::string d = dirOf(static_cast<int>(i % kDirs));
        const std::string f = fmt::format("{}/f{}.bak", d, (i / kDirs) % kFiles);
        if (i % 3 == 0) {
          ::unlink(f.c_str());  // removed, then uploaded again in place
          upload(f);
        } else {
          upload(f + ".part");  // uploaded under a temporary name, renamed over the old one
          ::rename((f + ".part").c_str(), f.c_str());
        }
        if (i % 50 == 0) {  // the whole directory removed and uploaded again
          for (int k = 0; k < kFiles; ++k) ::unlink(fmt::format("{}/f{}.bak", d, k).c_str());
          ::rmdir(d.c_str());
          ::mkdir(d.c_str(), 0755);
          for (int k = 0; k < kFiles; ++k) upload(fmt::format("{}/f{}.bak", d, k));
        }
        ++changes;
      }
    });
    const std::string report = s.reports + "/perms.report";
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const long before = changes.load();
      auto check = s.tool({"-d", "permissions", "-k", "-r", report});
      EXPECT_TRUE(check.exitedWith(0) || check.exitedWith(2)) << test::describe(check);
      auto fix = s.tool({"-d", "permissions", "-r", report});
      EXPECT_TRUE(fix.exitedWith(0)) << test::describe(fix);
      EXPECT_EQ(fix.out, "OK: Completed successfully. All defined checks pass.\n");
      EXPECT_GT(changes.load(), before) << "the tree changed during the round";
    }
    stop = true;
    customer.join();
    // The runs did meet paths that had gone since their walk, and skipped them.
    EXPECT_THAT(s.log(), HasSubstr("disappeared; ignoring."));
    EXPECT_THAT(s.log(), ::testing::Not(HasSubstr("changed during processing")));
  });
}

}  // namespace
}  // namespace crate_warden::hostile
