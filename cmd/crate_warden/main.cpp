// SPDX-License-Identifier: MIT
// Entry routine: start-up and dispatch only; the work is in cw_cli.
#include <string>
#include <vector>

#include "cmd/crate_warden/startup.hpp"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sleeps a second in _exit while other threads are alive (atexit_sleep_ms), and
// a run always has some (the end-signal thread, the pool): every run of a ThreadSanitizer build
// would end a second late, and tests that run the binary many times would go past their limits.
// The run ends its threads' work before it ends, so there is nothing for the sleep to wait for.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

int main(int argc, char** argv) {
  return crate_warden::cli::runMain(std::vector<std::string>(argv, argv + argc));
}
