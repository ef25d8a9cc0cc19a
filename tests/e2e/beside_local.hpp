// SPDX-License-Identifier: MIT
// A tree on network storage beside the same tree on a local tmpfs, for the end-to-end tests of
// the storage the servers use (CephFS, S3 buckets through FUSE): each command runs on both, and
// both answers must be the same once the two places' paths read alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden::test {

/// s with every from replaced by to.
inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

/// A customer account of the trees: its group is uid + 1; fresh: it has a fresh backup.
struct BackupAccount {
  std::string name;
  int uid;
  bool fresh;
};

/// One run on each storage, with "{base}" in its texts for the storage's base directory.
struct Both {
  RunResult local, remote;
};

class BesideLocal {
 protected:
  explicit BesideLocal(const std::string& prefix) : dir_(prefix), logDir_(prefix + "_log") {}

  /// A private mount namespace with root and the accounts in the user database, a tmpfs of
  /// tmpfsSize at local_, and the log directory bound over /var/log.
  NsOptions namespaceWith(const std::vector<BackupAccount>& accounts, const std::string& tmpfsSize) const {
    NsOptions ns;
    ns.passwd = "root:x:0:0:root:/root:/bin/sh\n";
    ns.group = "root:x:0:\n";
    ns.shadow = "root:*:19000:0:99999:7:::\n";
    for (const BackupAccount& a : accounts) {
      *ns.passwd += fmt::format("{0}:x:{1}:{2}:{0}:/backups/{0}:/bin/sh\n", a.name, a.uid, a.uid + 1);
      *ns.group += fmt::format("{}_g:x:{}:\n", a.name, a.uid + 1);
      *ns.shadow += fmt::format("{}:*:19000:0:99999:7:::\n", a.name);
    }
    ns.tmpfs = {{local_, tmpfsSize, "tmpfs"}};
    ns.binds.push_back({logDir_.path(), "/var/log"});
    return ns;
  }

  RunResult run(const std::vector<std::string>& args) const {
    return runBinary(args, {"HOME=/root", "TZ=UTC", "PATH=/usr/bin:/bin"}, std::chrono::minutes(3));
  }

  /// Runs the binary with args on each storage, "{base}" in an argument standing for its base;
  /// the outputs come back with the base written "{base}" again.
  Both both(const std::vector<std::string>& args) const {
    Both b;
    for (auto [base, out] : {std::pair{&local_, &b.local}, std::pair{&remote_, &b.remote}}) {
      std::vector<std::string> a;
      for (const auto& arg : args) a.push_back(replaceAll(arg, "{base}", *base));
      *out = run(a);
      out->out = replaceAll(out->out, *base, "{base}");
      out->err = replaceAll(out->err, *base, "{base}");
    }
    return b;
  }

  /// Both runs ended with status and the same output; returns the (local) output.
  static std::string same(const Both& b, int status) {
    EXPECT_TRUE(b.local.exitedWith(status)) << describe(b.local);
    EXPECT_TRUE(b.remote.exitedWith(status)) << describe(b.remote);
    EXPECT_EQ(b.remote.out, b.local.out);
    EXPECT_EQ(b.remote.err, b.local.err);
    return b.local.out;
  }

  /// The log written since the last call (inside the namespace).
  std::string newLog() {
    const std::string path = "/var/log/cratewarden/cratewarden.log";
    if (!std::filesystem::exists(path)) return "";
    std::string all = readFile(path);
    std::string out = all.substr(std::min(logSeen_, all.size()));
    logSeen_ = all.size();
    return out;
  }

  std::string remote_;  // the tree's base on the network storage
  TempDir dir_;
  std::string local_ = dir_ / "local";  // the same tree's base on a local tmpfs
  TempDir logDir_;
  std::size_t logSeen_ = 0;
};

}  // namespace crate_warden::test
