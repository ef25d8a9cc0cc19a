# SPDX-License-Identifier: MIT
"""The ceph job of bench/run: the built binary against find, fd and du on CephFS.

It starts the test cluster (tests/support/ceph/cluster) in a directory of its own, builds a
--ceph-objects tree (default 20k) on its ceph-fuse mount with make_tree.py, waits until the
root's recursive statistics have caught up with the writes, and stops the cluster afterwards,
also when a job fails. Every timed run starts cold: the page, dentry and inode caches dropped
and ceph-fuse mounted afresh (its own caches of names, attributes and data are gone; the
metadata server keeps its cache, as a server's restart would not clear it either).

Rows: ceph-old (cull --dry-run, find, fd), ceph-new (check-file-age, find, fd), ceph-sum
(summary-report, summary-report --rstats, find -printf, du), ceph-rct (check-file-age against
its own --walk-all when one account of all got a new backup seconds ago and nothing else
changed within the age: the directories whose ceph.dir.rctime is older are not listed), ceph-acc
(summary-report --per-account --rstats with the tree's accounts, then with 50). On CephFS a directory's size is the
bytes below it, so the summed sizes that find and du report count each byte once more for every
directory above it: their byte answers are not compared (find's counts are), and du's answer
column reads n/a.
"""

import json
import os
import shlex
import shutil
import subprocess
import sys
import time

from local_jobs import binary_answer, report_answer
from measure import DROP_CACHES, peak_rss_mb, sh, syscalls, timed
from prepare import NAME_TESTS, REPO

CLUSTER = os.path.join(REPO, "tests", "support", "ceph", "cluster")
SETTLE_S = 120


def expected(man):
    """The answers on CephFS: a directory adds no bytes, every other object its own size."""
    j3, c = man["job3"], man["counts"]
    dirs = j3["dirs_incl_root"]
    return {
        "old": {"count": man["job1_old_matching_files"]},
        "new": {"count": man["job2_new_matching_files"]},
        "summary": {"dirs": dirs, "files": j3["files"], "bytes": j3["bytes_files"] + j3["bytes_symlinks"]},
        # --rstats counts every object that is not a directory as a file.
        "rstats": {"dirs": dirs, "files": c["objects_below_root"] + 1 - dirs,
                   "bytes": j3["bytes_files"] + j3["bytes_symlinks"]},
    }


def settle(root, want):
    """Waits until the root's recursive statistics show the whole tree; returns the seconds."""
    start = time.monotonic()
    names = {"ceph.dir.rsubdirs": want["dirs"], "ceph.dir.rfiles": want["files"], "ceph.dir.rbytes": want["bytes"]}
    while True:
        got = {n: int(os.getxattr(root, n)) for n in names}
        if got == names:
            return time.monotonic() - start
        if time.monotonic() - start > SETTLE_S:
            sys.exit("bench/run: the recursive statistics of %s never reached the tree's counts: %s, expected %s"
                     % (root, got, names))
        time.sleep(0.5)


def commands(binary, root, workers, report):
    b, q = shlex.quote(binary), shlex.quote(root)
    fd = shutil.which("fdfind") or shutil.which("fd")
    pattern = shlex.quote(r"^.*\.(7z|bak)$")
    summary = "%s --chroot %s summary-report --quiet --filepath %s" % (b, q, shlex.quote(report))
    jobs = {
        "old": {
            "cull": "%s --chroot %s cull --age 720h --workers %d --dry-run" % (b, q, workers),
            "find": "find %s -type f %s -mmin +43200" % (q, NAME_TESTS),
            "fd": fd and "%s -u -s -t f --changed-before 720h %s %s" % (fd, pattern, q),
        },
        "new": {
            "cfa": "%s -c %s check-file-age -a 24h -w %d" % (b, q, workers),
            "find": "find %s -type f %s -mmin -1440" % (q, NAME_TESTS),
            "fd": fd and "%s -u -s -t f --changed-within 24h %s %s" % (fd, pattern, q),
        },
        "summary": {
            "sum": summary,
            "rsum": summary + " --rstats",
            "find": "find %s -printf '%%y %%s\\n'" % q,
            "du": "du -s --apparent-size -B1 %s" % q,
        },
    }
    return {j: {t: c for t, c in tools.items() if c and shutil.which(c.split()[0])} for j, tools in jobs.items()}


def answer(job, tool, cmd, report):
    """What a tool answered, in the manifest's terms, or None where it cannot be compared."""
    if tool == "du":
        return None
    if tool == "cull":
        # The dry run prints only the result line; the check run does the same work and counts.
        cmd = cmd.replace(" --dry-run", " --check")
    r = sh(cmd)
    if tool == "cull":
        return binary_answer("old", r.stdout) if r.returncode == 1 else {}
    if r.returncode != 0:
        return {}
    if tool == "cfa":
        return binary_answer("new", r.stdout)
    if tool in ("sum", "rsum"):
        return report_answer(report)
    if job in ("old", "new"):
        return {"count": sum(1 for line in r.stdout.splitlines() if line)}
    dirs = files = size = 0
    for line in r.stdout.splitlines():
        kind, _, n = line.partition(" ")
        dirs += kind == "d"
        files += kind == "f"
        size += int(n) if kind != "d" else 0
    return {"dirs": dirs, "files": files, "bytes": size}


def run_job(a, binary, root, man, cluster_dir):
    want = expected(man)
    report = os.path.join(a.tree_dir, "cw-bench-ceph-summary.txt")
    prepare = "%s; %s remount %s" % (DROP_CACHES, shlex.quote(CLUSTER), shlex.quote(cluster_dir))
    rows = ["%-8s %-6s %9s %9s %9s %10s %8s" % ("job", "tool", "wall s", "cpu s", "rss MB", "stat/obj", "answer")]
    failed, results = False, {}
    for job, tools in commands(binary, root, a.workers, report).items():
        label = "ceph-" + job[:3]
        for tool, cmd in tools.items():
            w_key = "rstats" if tool == "rsum" else job
            got = answer(job, tool, cmd, report)
            ok = got is None or (got == want[w_key])
            if not ok:
                failed = True
                print("%s/%s: answer %s, expected %s" % (label, tool, got, want[w_key]))
            w, cpu = timed(cmd, a.ceph_runs, prepare, warmup=0)
            rss = peak_rss_mb(cmd)
            results[(job, tool)] = w
            rows.append("%-8s %-6s %9.3f %9.3f %9.1f %10s %8s  %s"
                        % (label, tool, w, cpu, rss, "-", "n/a" if got is None else "ok" if ok else "WRONG", ""))
    for job, ours in (("old", "cull"), ("new", "cfa")):
        for peer, limit in (("fd", 0.6), ("find", None)):
            if (job, ours) in results and (job, peer) in results:
                ratio = results[(job, ours)] / results[(job, peer)]
                verdict = "" if limit is None else " (target <= %.2f: %s)" % (limit, "met" if ratio <= limit else "MISSED")
                rows.append("%-8s %s / %s wall: %.2f%s" % ("ceph-" + job, ours, peer, ratio, verdict))
    if ("summary", "rsum") in results:
        w = results[("summary", "rsum")]
        rows.append("ceph-sum target summary-report --rstats <= 50 ms: %.0f ms %s"
                    % (w * 1000, "met" if w <= 0.05 else "MISSED"))
        for peer in ("sum", "du", "find"):
            if ("summary", peer) in results:
                rows.append("ceph-sum rsum / %s wall: %.3f" % (peer, w / results[("summary", peer)]))
    return rows, failed


def rctime_rows(a, binary, root, prepare):
    """check-file-age with and without --walk-all after one account got a new backup: the age,
    taken afresh at every run, holds that backup and none of the tree's other changes (made
    while the tree was built, long before)."""
    home = os.path.join(root, "home")
    accounts = sorted(n for n in os.listdir(home) if n.endswith("_sqlbackup"))
    time.sleep(6)
    added = int(time.time())
    new_dir = os.path.join(home, accounts[0], "rctime_probe")
    os.makedirs(new_dir, exist_ok=True)
    with open(os.path.join(new_dir, "added_%d.bak" % added), "w") as f:
        f.write("x" * 100)
    start = time.monotonic()
    while int(os.getxattr(root, "ceph.dir.rctime").split(b".")[0]) < added:
        if time.monotonic() - start > SETTLE_S:
            sys.exit("bench/run: the root's rctime never showed the new backup")
        time.sleep(0.2)
    b, q = shlex.quote(binary), shlex.quote(root)
    cfa = "%s -c %s check-file-age -w %d -a $(( $(date +%%s) - %d + 5 ))s" % (b, q, a.workers, added)
    tools = {"cfa": cfa, "walk": cfa + " --walk-all"}
    rows, failed, walls, answers = [], False, {}, {}
    for tool, cmd in tools.items():
        r = sh(cmd)
        answers[tool] = binary_answer("new", r.stdout) if r.returncode == 0 else {}
        w, cpu = timed(cmd, a.ceph_runs, prepare, warmup=0)
        walls[tool] = w
        listings = syscalls(cmd, prepare).get("getdents64", 0)
        # The walk's answer is the reference: the new backup, and any file the tree holds with a
        # time in the future.
        ok = answers[tool] == answers["cfa"] and answers[tool].get("count", 0) >= 1
        failed = failed or not ok
        rows.append("%-8s %-6s %9.3f %9.3f %9.1f %10s %8s  %d getdents64 calls"
                    % ("ceph-rct", tool, w, cpu, peak_rss_mb(cmd), "-", "ok" if ok else "WRONG", listings))
    ratio = walls["cfa"] / walls["walk"]
    rows.append("ceph-rct %d accounts, 1 changed: cfa / cfa --walk-all wall: %.2f (target <= 0.20: %s)"
                % (len(accounts), ratio, "met" if ratio <= 0.2 else "MISSED"))
    return rows, failed


def account_rows(a, binary, root, prepare):
    """summary-report --per-account --rstats, cold, with the tree's accounts and again with 50:
    one read of the recursive statistics per home, so its time grows with the accounts, not with
    the tree."""
    from perms_jobs import perms_accounts, perms_fixture
    home = os.path.join(root, "home")
    report = os.path.join(a.tree_dir, "cw-bench-ceph-accounts.txt")
    rows, failed, walls = [], False, {}
    for target in (None, 50):
        names = perms_accounts(root)
        for i in range(len(names), target or 0):
            extra = os.path.join(home, "extra%02d_sqlbackup" % i)
            os.makedirs(extra, exist_ok=True)
            with open(os.path.join(extra, "db.bak"), "w") as f:
                f.write("x" * 100)
        names = perms_accounts(root)
        wrap = perms_fixture(a, names)
        cmd = wrap + shlex.quote("%s -c %s summary-report -q -p %s --per-account --rstats"
                                 % (shlex.quote(binary), shlex.quote(root), shlex.quote(report)))
        r = sh(cmd)
        unlocked = sum(1 for i in range(len(names)) if i % 3 != 0)
        ok = r.returncode == 0 and ("Total (%d accounts)" % unlocked) in open(report, encoding="utf-8").read()
        failed = failed or not ok
        w, cpu = timed(cmd, a.ceph_runs, prepare, warmup=0)
        walls[len(names)] = w
        rows.append("%-8s %-6s %9.3f %9.3f %9.1f %10s %8s  %d accounts (%d unlocked)"
                    % ("ceph-acc", "rsum", w, cpu, peak_rss_mb(cmd), "-", "ok" if ok else "WRONG", len(names),
                       unlocked))
    worst = max(walls.values())
    rows.append("ceph-acc target summary-report --per-account --rstats <= 0.5 s: %s; %s"
                % ("met" if worst <= 0.5 else "MISSED",
                   ", ".join("%.0f ms at %d accounts" % (w * 1000, n) for n, w in sorted(walls.items()))))
    return rows, failed


def ceph_job(a, binary):
    """Starts the cluster, runs the job, stops the cluster."""
    cluster_dir = os.path.join(a.tree_dir, "ceph-cluster")
    subprocess.run([CLUSTER, "start", cluster_dir], check=True)
    status = open(os.path.join(cluster_dir, "status")).read().strip()
    try:
        if not status.startswith("mounted "):
            sys.exit("bench/run: no test cluster: %s" % status)
        mnt = status.split(" ", 1)[1]
        root = os.path.join(mnt, "tree_%s" % a.ceph_objects)
        start = time.monotonic()
        subprocess.run([sys.executable, a.make_tree, "-n", a.ceph_objects, "--force", root], check=True,
                       stdout=subprocess.DEVNULL)
        made = time.monotonic() - start
        with open(root + ".expected.json") as f:
            man = json.load(f)
        waited = settle(root, expected(man)["rstats"])
        c = man["counts"]
        print("ceph tree %s: %d objects (%d dirs, %d files, %d symlinks, %d fifos), made in %.0f s, recursive "
              "statistics settled %.1f s later; %d cold runs each"
              % (root, c["objects_below_root"] + 1, c["dirs_incl_root"], c["files"], c["symlinks"], c["fifos"], made,
                 waited, a.ceph_runs))
        rows, failed = run_job(a, binary, root, man, cluster_dir)
        prepare = "%s; %s remount %s" % (DROP_CACHES, shlex.quote(CLUSTER), shlex.quote(cluster_dir))
        more, more_failed = rctime_rows(a, binary, root, prepare)
        # Last: it adds accounts to the tree.
        acc, acc_failed = account_rows(a, binary, root, prepare)
        return rows + more + acc, failed or more_failed or acc_failed
    finally:
        subprocess.run([CLUSTER, "stop", cluster_dir], check=False)
