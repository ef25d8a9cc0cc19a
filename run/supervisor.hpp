// SPDX-License-Identifier: MIT
// The supervising parent of a run with a deadline (--timeout).
//
// The kernel does not always let go of a thread: a FUSE request that its daemon has taken
// (ceph-fuse with its metadata server stopped) is waited for even after SIGKILL, and a process
// with such a thread neither ends nor closes its descriptors. Its caller (a monitoring agent)
// would wait on its pipe and its exit status for as long. So the run forks: the child does all
// the work, the parent touches no filesystem and answers the caller.
//
// - The child's standard output and error, when they are a pipe or a socket (whose reader waits
//   for every writer to close it), become pipes of the parent's, which relays what comes; other
//   streams (a terminal, a file, a closed or full one) are the child's as they are. A reader that
//   went away is passed on: the child's next write fails as it would have.
// - The child hands its result line and status over a pipe of its own (sendResultsTo);
//   the parent writes the line as Return would and, once the child has ended, exits with the
//   status. A child that ends otherwise (help, a fatal stop, a signal) is mirrored: same exit
//   status, same signal.
// - The child ends itself at the deadline (run/deadline.hpp). When it has not ended
//   kSupervisorGrace after the deadline, the parent writes the timeout line itself if the child
//   has not answered (with the phase the child last set, from shared memory) and exits. It does
//   not kill the child: a thread that the kernel holds outlives SIGKILL, and the child would die
//   when the storage answers without removing its temporary files. The child is told (SIGUSR1,
//   taken by a thread of its own that touches no filesystem) instead: it points its standard
//   output and error at /dev/null, no longer dies with the parent, and finishes its end
//   (removing its temporary files) when the storage answers.
// - SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to the parent are passed to the child; until it has
//   been told that the parent answered, the child dies with the parent (its parent-death
//   signal, SIGUSR2, which that thread handles: a thread cannot take back another's).
#pragma once

#include <chrono>

#include "run/deadline.hpp"
#include "run/funcs.hpp"

namespace crate_warden::run {

/// How long after the deadline the parent answers by itself: the child's end takes at most
/// kActionGrace and kHookGrace plus the metrics file and the line; the caller must have its
/// answer within a second of the deadline.
inline constexpr std::chrono::milliseconds kSupervisorGrace{750};

/// Forks. Returns in the child, which goes on with the run and ends it at `deadline`; in the
/// parent it supervises the child as described above and never returns. When the fork fails,
/// returns in the one process, which then runs unsupervised.
void superviseRun(std::chrono::steady_clock::time_point deadline, exitStat status,
                  const DeadlineMessage& message);

}  // namespace crate_warden::run
