// SPDX-License-Identifier: MIT
// Entry routine: start-up and dispatch only; the work is in cw_cli.
#include <string>
#include <vector>

#include "cmd/crate_warden/startup.hpp"

int main(int argc, char** argv) {
  return crate_warden::cli::runMain(std::vector<std::string>(argv, argv + argc));
}
