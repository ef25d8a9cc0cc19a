// SPDX-License-Identifier: MIT
// Objects that are not what their names promise: pipes, sockets and device nodes named like
// backups, and symbolic links that loop, dangle or lead out of the tree. None of them is a
// backup, none is opened, followed or changed, and none stops a run.
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/hostile/scene.hpp"

namespace crate_warden::hostile {
namespace {

void makeSocket(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(s);
}

// FIFOs (which would block a reader without a writer), a socket and device nodes (the null and
// zero devices, the first loop device), named like backups, old and fresh. inotify sees every
// open, change of attributes and write of them; there must be none.
TEST(HostileObjects, PipesSocketsAndDevicesNamedLikeBackupsAreNeverOpened) {
  Scene s;
  s.run([&] {
    const std::string dir = s.home + "/special";
    test::makeDirs(dir);
    struct Node {
      std::string name;
      mode_t mode;
      dev_t dev;
      bool old;
    };
    const std::vector<Node> nodes = {
        {"fifo.bak", S_IFIFO | 0600, 0, true},       {"fifo-new.7z", S_IFIFO | 0644, 0, false},
        {"null.bak", S_IFCHR | 0666, makedev(1, 3), true}, {"zero.7z", S_IFCHR | 0600, makedev(1, 5), false},
        {"loop.bak", S_IFBLK | 0660, makedev(7, 0), true},
    };
    for (const auto& n : nodes) {
      ASSERT_EQ(::mknod((dir + "/" + n.name).c_str(), n.mode, n.dev), 0) << n.name;
      if (n.old) setTimes(dir + "/" + n.name, kOld);
    }
    makeSocket(dir + "/sock.bak");
    setTimes(dir + "/sock.bak", kOld);
    oldFile(dir + "/real.bak");
    freshFile(dir + "/real-new.bak");

    std::map<std::string, std::string> before;
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    for (const auto* name : {"fifo.bak", "fifo-new.7z", "null.bak", "zero.7z", "loop.bak", "sock.bak"}) {
      before[name] = ownerMode(dir + "/" + name);
      ASSERT_GE(::inotify_add_watch(in, (dir + "/" + name).c_str(), IN_OPEN | IN_ATTRIB | IN_MODIFY | IN_ACCESS),
                0)
          << name;
    }

    Expected want;
    want.fresh = 1;
    want.old = 1;
    want.permsPaths = 4;  // home root, special, the two regular backups
    want.dirs = 4;
    want.files = 2;
    Sweep r = sweep(s, want);

    char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    EXPECT_LT(n, 0) << "a special file was opened, read, written or changed (" << n << " bytes of events)";
    ::close(in);
    for (const auto& [name, ownerModeBefore] : before) EXPECT_EQ(ownerMode(dir + "/" + name), ownerModeBefore) << name;
    EXPECT_FALSE(exists(dir + "/real.bak"));
    EXPECT_EQ(ownerMode(dir + "/real-new.bak"), "4242:4243 660");
  });
}

// Links named like backups and like directories: a loop of one, a loop of two, to "/", to
// /proc/self/root, to "..", dangling, and to the canary and /etc. Never entered, never followed,
// never a hit, never changed; the summary counts none of them and nothing behind them.
TEST(HostileObjects, LinkLoopsAndLinksOutOfTheTree) {
  Scene s;
  s.run([&] {
    const std::string dir = s.home + "/links";
    test::makeDirs(dir);
    const std::map<std::string, std::string> links = {
        {"self.bak", "self.bak"},
        {"a.bak", "b.bak"},
        {"b.bak", "a.bak"},
        {"root", "/"},
        {"root.bak", "/"},
        {"proc", "/proc/self/root"},
        {"proc.7z", "/proc/self/root"},
        {"up", ".."},
        {"up.bak", ".."},
        {"dangling.bak", "/nonexistent/old.bak"},
        {"canary", s.canary},
        {"canary.bak", s.canary + "/old.bak"},
        {"immutable.bak", s.canary + "/dir/immutable.bak"},
        {"etc", "/etc"},
        {"shadow.bak", "/etc/shadow"},
    };
    for (const auto& [name, target] : links) {
      ASSERT_EQ(::symlink(target.c_str(), (dir + "/" + name).c_str()), 0) << name;
      setTimes(dir + "/" + name, kOld);
    }
    oldFile(dir + "/real.bak");
    freshFile(dir + "/real-new.bak");

    Expected want;
    want.fresh = 1;
    want.old = 1;
    want.permsPaths = 4;  // home root, links, the two regular backups
    want.dirs = 4;
    want.files = 2;
    Sweep r = sweep(s, want);

    for (const auto& [name, target] : links) {
      char buf[4096];
      ssize_t len = ::readlink((dir + "/" + name).c_str(), buf, sizeof buf);
      EXPECT_EQ(std::string(buf, len > 0 ? static_cast<size_t>(len) : 0), target) << name;
      EXPECT_EQ(ownerMode(dir + "/" + name), "0:0 777") << name;
    }
    EXPECT_FALSE(exists(dir + "/real.bak"));
    EXPECT_EQ(ownerMode(dir + "/real-new.bak"), "4242:4243 660");
  });
}

// The account's home root in the chroot is itself a link: to the canary, and to "/". The
// permissions run judges the link alone, which is no directory, and changes nothing behind it.
TEST(HostileObjects, HomeRootThatIsALink) {
  for (const std::string& target : {std::string("canary"), std::string("/")}) {
    SCOPED_TRACE(target);
    Scene s;
    s.run([&] {
      ASSERT_EQ(::rmdir(s.home.c_str()), 0);
      ASSERT_EQ(::symlink((target == "canary" ? s.canary : target).c_str(), s.home.c_str()), 0);
      const std::string report = s.reports + "/perms.report";
      for (const std::vector<std::string>& mode : {std::vector<std::string>{"-k"}, std::vector<std::string>{}}) {
        std::vector<std::string> args = {"permissions", "-r", report};
        args.insert(args.end(), mode.begin(), mode.end());
        auto r = s.tool(args);
        EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
      }
      auto cull = s.tool({"cull", "-a", "720h"});
      EXPECT_TRUE(cull.exitedWith(0)) << test::describe(cull);
      EXPECT_TRUE(exists(s.canary + "/old.bak"));
    });
  }
}

}  // namespace
}  // namespace crate_warden::hostile
