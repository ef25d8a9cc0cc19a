// SPDX-License-Identifier: MIT
// The Ceph test cluster (tests/support/ceph) as the tests labelled "ceph" see it: ctest's
// fixture starts it before them and names its state directory in CW_CEPH_DIR.
#pragma once

#include <string>

namespace crate_warden::test {

/// The directory where the test cluster's CephFS is mounted, or "" with *why set: the
/// cluster's packages are missing, its start failed, or the test runs outside ctest's fixture
/// (CW_CEPH_DIR unset). Tests skip with *why.
std::string cephMount(std::string* why);

}  // namespace crate_warden::test
