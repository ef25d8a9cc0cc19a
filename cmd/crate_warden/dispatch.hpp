// SPDX-License-Identifier: MIT
// The dispatch table: one operation per subcommand, by primary name.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "errs/error.hpp"
#include "internal/options.hpp"
#include "lib/logging/logger.hpp"

namespace crate_warden::cli {

/// Runs one subcommand with the parsed arguments. An operation that produces its own check
/// result ends the process through checks::Return and does not come back.
using OperationFunc = std::function<Result<void>(internal::Args& args, logging::Logger& log)>;

struct Operation {
  std::string_view name;  // the subcommand's primary name
  OperationFunc run;
};

/// The operations, one per subcommand.
const std::vector<Operation>& operations();

/// The operation of the subcommand with primary name name; nullptr when none.
const Operation* findOperation(std::string_view name);

}  // namespace crate_warden::cli
