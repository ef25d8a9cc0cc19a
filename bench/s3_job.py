# SPDX-License-Identifier: MIT
"""The s3 job of bench/run: the built binary against find and fd on an S3 bucket through s3fs.

It starts the test cluster (tests/support/ceph/cluster) and the S3 gateway beside it
(tests/support/ceph/s3) in directories of its own, builds an --s3-objects tree (default 1k:
s3fs writes some 60 objects a second) on the s3fs mount with make_tree.py, and stops both
afterwards, also when a job fails. The runs are warm as far as s3fs lets them be: every s3fs
listing asks the gateway, whatever the kernel caches.

Rows: s3-old (cull --check, find, fd), s3-new (check-file-age, find, fd), s3-sum (summary-report,
find -printf). A directory there has size 0, so the summed sizes are those of the files and
links (as on CephFS, whose expected answers apply). rclone is not measured: it refuses the
generator's links and FIFOs.
"""

import json
import os
import shlex
import subprocess
import sys
import time

import ceph_job
from measure import peak_rss_mb, sh, timed
from prepare import NAME_TESTS, REPO

CLUSTER = os.path.join(REPO, "tests", "support", "ceph", "cluster")
GATEWAY = os.path.join(REPO, "tests", "support", "ceph", "s3")


SETTLE_S = 120


def settle(root, man):
    """Waits until find sees the manifest's old files; returns the seconds. s3fs shows a time set
    on a file it has just written only some seconds later (the generator sets each file's times
    right after writing it): until then the upload's time shows."""
    start = time.monotonic()
    cmd = "find %s -type f %s -mmin +43200 | wc -l" % (shlex.quote(root), NAME_TESTS)
    while int(sh(cmd).stdout) != man["job1_old_matching_files"]:
        if time.monotonic() - start > SETTLE_S:
            sys.exit("bench/run: the times of %s never settled to the generator's" % root)
        time.sleep(1)
    return time.monotonic() - start


def run_job(a, binary, root, man):
    want = ceph_job.expected(man)
    report = os.path.join(a.tree_dir, "cw-bench-s3-summary.txt")
    rows = ["%-8s %-6s %9s %9s %9s %8s" % ("job", "tool", "wall s", "cpu s", "rss MB", "answer")]
    failed, results = False, {}
    for job, tools in ceph_job.commands(binary, root, a.workers, report).items():
        label = "s3-" + job[:3]
        for tool, cmd in tools.items():
            if tool in ("rsum", "du"):
                continue  # no recursive statistics on S3; du adds nothing find does not
            got = ceph_job.answer(job, tool, cmd, report)  # cull: the check's count
            ok = got == want[job]
            if not ok:
                failed = True
                print("%s/%s: answer %s, expected %s" % (label, tool, got, want[job]))
            # cull is timed as the check (its exit status 1 says there are old files).
            run = cmd.replace(" --dry-run", " --check") + "; true"
            w, cpu = timed(run, a.s3_runs, warmup=1)
            results[(job, tool)] = w
            rows.append("%-8s %-6s %9.3f %9.3f %9.1f %8s"
                        % (label, tool, w, cpu, peak_rss_mb(run), "ok" if ok else "WRONG"))
    for job, ours in (("old", "cull"), ("new", "cfa"), ("summary", "sum")):
        for peer in ("fd", "find"):
            if (job, ours) in results and (job, peer) in results:
                rows.append("%-8s %s / %s wall: %.2f" % ("s3-" + job[:3], ours, peer,
                                                         results[(job, ours)] / results[(job, peer)]))
    return rows, failed


def s3_job(a, binary):
    """Starts the cluster and the gateway, runs the job, stops both."""
    cluster_dir = os.path.join(a.tree_dir, "s3-ceph-cluster")
    gateway_dir = os.path.join(a.tree_dir, "s3-gateway")
    subprocess.run([CLUSTER, "start", cluster_dir], check=True)
    try:
        subprocess.run([GATEWAY, "start", gateway_dir, cluster_dir], check=True)
        status = open(os.path.join(gateway_dir, "status")).read().split()
        if status[0] != "mounted":
            sys.exit("bench/run: no test S3: %s" % " ".join(status))
        root = os.path.join(status[1], "tree_%s" % a.s3_objects)
        start = time.monotonic()
        subprocess.run([sys.executable, a.make_tree, "-n", a.s3_objects, "-j", "16", "--force", root], check=True,
                       stdout=subprocess.DEVNULL)
        made = time.monotonic() - start
        with open(root + ".expected.json") as f:
            man = json.load(f)
        waited = settle(root, man)
        c = man["counts"]
        print("s3 tree %s (s3fs): %d objects (%d dirs, %d files, %d symlinks, %d fifos), made in %.0f s, its "
              "times settled %.1f s later; %d runs each"
              % (root, c["objects_below_root"] + 1, c["dirs_incl_root"], c["files"], c["symlinks"], c["fifos"], made,
                 waited, a.s3_runs))
        return run_job(a, binary, root, man)
    finally:
        subprocess.run([GATEWAY, "stop", gateway_dir], check=False)
        subprocess.run([CLUSTER, "stop", cluster_dir], check=False)
