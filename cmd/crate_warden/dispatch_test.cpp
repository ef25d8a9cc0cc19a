// SPDX-License-Identifier: MIT
#include "cmd/crate_warden/dispatch.hpp"

#include <gtest/gtest.h>

namespace crate_warden::cli {
namespace {

TEST(Dispatch, OneOperationPerSubcommand) {
  // Subcommand names are unique, so equal counts plus a hit for each name below rule out an
  // operation without a subcommand.
  ASSERT_EQ(operations().size(), internal::subcommands().size());
  for (const auto& s : internal::subcommands()) {
    SCOPED_TRACE(s.name);
    const Operation* op = findOperation(s.name);
    // Must be fatal, since op is dereferenced next.
    ASSERT_NE(op, nullptr);
    EXPECT_TRUE(static_cast<bool>(op->run));
  }
  // An alias of cull, which the parser resolves first.
  EXPECT_EQ(findOperation("prune"), nullptr) << "dispatch is by primary name only";
}

}  // namespace
}  // namespace crate_warden::cli
