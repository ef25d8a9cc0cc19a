// SPDX-License-Identifier: MIT
// Everything tests need to run the binary, isolate a child and handle temporary files.
#pragma once

#include "tests/support/ns_run.hpp"
#include "tests/support/run.hpp"
#include "tests/support/slowfs_mount.hpp"
#include "tests/support/temp_dir.hpp"
