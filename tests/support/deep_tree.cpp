// SPDX-License-Identifier: MIT
#include "tests/support/deep_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace crate_warden::test {

namespace {

// Builds a chain of directories with 255-byte names, each made and opened relative to its parent's
// descriptor, so the whole path may exceed PATH_MAX. Failed steps end in die, which prints errno's
// text and aborts.
[[noreturn]] void die(const char* what, const std::string& where) {
  fmt::print(stderr, "test support: {} in {}: {}\n", what, where, std::strerror(errno));
  std::abort();
}

}  // namespace

std::string makeDeepChain(const std::string& base, int levels, char fill, const std::string& file,
                          const std::string& content) {
  const std::string name(255, fill);
  std::string rel;
  int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) die("open", base);
  for (int i = 0; i < levels; ++i) {
    // An existing level is reused, so a second call with the same fill can walk or lengthen the
    // chain.
    if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) die("mkdirat", base);
    int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) die("openat", base);
    ::close(at);
    at = next;
    // Three levels give 3 * 255 + 2 = 767 bytes; zero levels give "", and the file lands in base
    // itself.
    rel += rel.empty() ? name : "/" + name;
  }
  if (!file.empty()) {
    int fd = ::openat(at, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) die("create", base);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      die("write", base);
    ::close(fd);
  }
  ::close(at);
  return rel;
}

}  // namespace crate_warden::test
