# SPDX-License-Identifier: MIT
"""The slow job of bench/run: old, new and summary on a tree served through slowfs
(tests/support/slowfs) with a latency per operation, as on network storage.
"""

import argparse
import os
import subprocess
import tempfile
import time

from local_jobs import search_job
from measure import die
from prepare import build_slowfs, prepare_tree


def slow_job(a, driver, binary, root, man):
    """old, new and summary on a --slow-objects tree served by slowfs with --slow-latency per
    lookup, attribute read, directory read, open and statfs (a network filesystem's round trip)."""
    b = argparse.Namespace(**vars(a))
    b.objects = a.slow_objects
    src, src_man = prepare_tree(b)
    slowfs = build_slowfs(a)
    mnt = tempfile.mkdtemp(prefix="cw-bench-slowfs-")
    daemon = subprocess.Popen([slowfs, "--latency", a.slow_latency, "--subtype", "ceph-fuse", src, mnt])
    rows, failed = [], False
    try:
        for _ in range(500):
            if os.stat(mnt).st_dev != os.stat(os.path.dirname(mnt)).st_dev:
                break
            time.sleep(0.01)
        else:
            die("slowfs did not mount %s" % mnt)
        for job in ("old", "new", "summary"):
            more, bad = search_job(a, driver, binary, mnt, src_man, job, 0, label="slow-" + job[:3],
                                   runs=a.slow_runs, warmup=0, strace=False)
            rows += more
            failed |= bad
    finally:
        daemon.terminate()
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        subprocess.run(["umount", "-l", mnt], stderr=subprocess.DEVNULL)
        os.rmdir(mnt)
    return rows, failed
