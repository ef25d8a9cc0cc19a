// SPDX-License-Identifier: MIT
#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace crate_warden {

Error sysError(std::string_view op, std::string_view path, int errnum) {
  if (path.empty()) return Error(fmt::format("{}: {}", op, errnoMessage(errnum)), errnum);
  // Customers build paths of any length; the error names them shortened, as logs and reports do.
  return Error(fmt::format("{} {}: {}", op, text::shortPath(path), errnoMessage(errnum)), errnum);
}

}  // namespace crate_warden
