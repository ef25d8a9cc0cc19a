// SPDX-License-Identifier: MIT
// Named error values shared across the program.
#pragma once

#include "errs/error.hpp"

namespace crate_warden::errs {

/// Returned when the parser leaves no subcommand active.
inline const Error ErrNoCmd{"no command specified"};

}  // namespace crate_warden::errs
