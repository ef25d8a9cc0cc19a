// SPDX-License-Identifier: MIT
#include "tests/support/ceph_cluster.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace crate_warden::test {

// Turns the state directory's status file into a mount path or a skip reason: "mounted /mnt/c"
// returns "/mnt/c" and leaves *why alone, while "failed no space" returns "" with *why set to "no
// test cluster: failed no space".
std::string cephMount(std::string* why) {
  const char* dir = std::getenv("CW_CEPH_DIR");
  if (dir == nullptr || *dir == '\0') {
    *why = "no test cluster: CW_CEPH_DIR is unset (run the test through ctest, whose fixture starts it)";
    return "";
  }
  std::ifstream in(std::string(dir) + "/status");
  std::string state, rest;
  if (!(in >> state)) {
    *why = std::string("no test cluster: ") + dir + "/status cannot be read";
    return "";
  }
  std::getline(in >> std::ws, rest);
  if (state == "mounted") return rest;
  *why = "no test cluster: " + state + (rest.empty() ? "" : " " + rest);
  return "";
}

}  // namespace crate_warden::test
