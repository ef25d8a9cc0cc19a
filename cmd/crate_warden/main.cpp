// SPDX-License-Identifier: MIT
// Entry routine: start-up and dispatch only.
#include <cstdio>

int main() {
  std::fputs("Usage:\n  crate_warden [OPTIONS] <command>\n", stdout);
  return 0;
}
