# SPDX-License-Identifier: MIT
"""The cull jobs of bench/run: the built binary's cull in the old job, cull-report (the dry run's
JSON report against find/bfs -printf) and delete (real removal from a fresh copy of a tree per
run, 1 % of the files immutable, against find/bfs -delete).
"""

import argparse
import json
import os
import shlex
import shutil

from measure import STAT_FAMILY, peak_rss_mb, row, sh, syscalls, timed
from prepare import NAME_TESTS, prepare_tree


def cull_cmd(binary, root, workers, *extra):
    return "%s --chroot %s cull --age 720h --workers %d %s" % (shlex.quote(binary), shlex.quote(root), workers,
                                                              " ".join(extra))


def cull_old_targets(results):
    rows = []
    ours = results["cull"]
    for peer, limit in (("fd", 0.6), ("find", 0.45)):
        if peer in results:
            ratio = ours[0] / results[peer][0]
            rows.append("%-8s target cull <= %.2f x %s: %.2f %s" % ("old", limit, peer, ratio,
                                                                   "met" if ratio <= limit else "MISSED"))
    rows.append("%-8s target cull rss <= 120 MB: %.1f %s" % ("old", ours[2], "met" if ours[2] <= 120 else "MISSED"))
    return rows


def cull_report_job(a, binary, root, man):
    """cull --dry-run --report-dir against find/bfs -printf of path, mode and the four times."""
    out = os.path.join(a.tree_dir, "cull-report-out")
    os.makedirs(out, exist_ok=True)
    clean = "rm -rf %s/*" % shlex.quote(out)
    fields = "'%p\\t%#m\\t%M\\t%A+\\t%C+\\t%B+\\t%T+\\n'"
    q, dest = shlex.quote(root), shlex.quote(os.path.join(out, "printf.txt"))
    tools = {
        "cull": cull_cmd(binary, root, a.workers, "--dry-run", "--report-dir", shlex.quote(out + "/")),
        "find": "find %s -type f %s -mmin +43200 -printf %s > %s" % (q, NAME_TESTS, fields, dest),
        "bfs": "bfs %s -type f %s -mmin +43200 -printf %s > %s" % (q, NAME_TESTS, fields, dest),
    }
    want = man["job1_old_matching_files"]
    rows, ok_all, results = [], True, {}
    for tool, cmd in tools.items():
        if not shutil.which(cmd.split()[0]):
            continue
        sh(clean)
        r = sh(cmd)
        if tool == "cull":
            docs = [os.path.join(out, n) for n in os.listdir(out) if n.startswith("cullsummary_")]
            doc = json.load(open(docs[0])) if len(docs) == 1 else {}
            got = doc.get("summary", {}).get("total_pruned")
            ok = r.returncode == 0 and got == want and len(doc.get("pruned") or {}) == want
        else:
            got = sum(1 for _ in open(os.path.join(out, "printf.txt")))
            ok = r.returncode == 0 and got == want
        if not ok:
            print("cull-report/%s: answer %s, expected %d %s" % (tool, got, want, r.stderr.strip()[:200]))
        ok_all &= ok
        w, cpu = timed(cmd, a.runs, clean)
        sh(clean)
        rss = peak_rss_mb(cmd)
        results[tool] = (w, cpu, rss, ok)
    sh(clean)
    ours = results.get("cull")
    for tool, (w, cpu, rss, ok) in results.items():
        rows.append(row("cull-rep", tool, w, cpu, rss, float("nan"), ok, ours[0] if ours and tool != "cull" else None))
    if ours and "find" in results:
        ratio = ours[0] / results["find"][0]
        rows.append("cull-rep target cull <= 0.75 x find -printf: %.2f %s" % (ratio, "met" if ratio <= 0.75 else "MISSED"))
    return ok_all, rows


def delete_job(a, binary):
    """Real removal of the old matching files of a fresh copy of a pristine tree per run."""
    b = argparse.Namespace(**vars(a))
    b.objects = a.delete_objects
    pristine, man = prepare_tree(b)
    work = os.path.join(a.tree_dir, "delete_work")
    qp, qw = shlex.quote(pristine), shlex.quote(work)
    old = sorted(sh("cd %s && find . -type f %s -mmin +43200" % (qp, NAME_TESTS)).stdout.splitlines())
    immutable = os.path.join(a.tree_dir, "delete_immutable.txt")
    with open(immutable, "w") as f:
        f.writelines(os.path.join(work, p[2:]) + "\n" for p in old[::100])
    qi = shlex.quote(immutable)
    prepare = ("(rm -rf %s 2>/dev/null || (chattr -R -i %s 2>/dev/null; rm -rf %s)) && cp -a %s %s && "
               "xargs -d '\\n' -a %s chattr +i" % (qw, qw, qw, qp, qw, qi))
    unflag = "xargs -d '\\n' -a %s chattr -i && " % qi
    tools = {
        "cull": cull_cmd(binary, work, a.workers),
        "find": unflag + "find %s -type f %s -mmin +43200 -delete" % (qw, NAME_TESTS),
        "bfs": unflag + "bfs %s -type f %s -mmin +43200 -delete" % (qw, NAME_TESTS),
    }
    total = int(sh("find %s | wc -l" % qp).stdout)
    rows, ok_all, results = [], True, {}
    for tool, cmd in tools.items():
        if tool != "cull" and not shutil.which(tool):
            continue
        sh(prepare)
        r = sh(cmd)
        left_old = int(sh("find %s -type f %s -mmin +43200 | wc -l" % (qw, NAME_TESTS)).stdout)
        left_all = int(sh("find %s | wc -l" % qw).stdout)
        ok = r.returncode == 0 and left_old == 0 and left_all == total - len(old)
        if not ok:
            print("delete/%s: %d old files left, %d objects (want %d) %s"
                  % (tool, left_old, left_all, total - len(old), (r.stdout + r.stderr).strip()[:200]))
        ok_all &= ok
        w, cpu = timed(cmd, a.runs, prepare)
        sh(prepare)
        rss = peak_rss_mb(cmd)
        calls = {} if a.no_strace else syscalls(cmd, prepare)
        results[tool] = (w, cpu, rss, ok, calls)
    sh("chattr -R -i %s 2>/dev/null; rm -rf %s" % (qw, qw))
    ours = results.get("cull")
    removed = max(1, len(old))
    for tool, (w, cpu, rss, ok, calls) in results.items():
        stats = sum(n for name, n in calls.items() if name in STAT_FAMILY) / removed if calls else float("nan")
        rows.append(row("delete", tool, w, cpu, rss, stats, ok, ours[0] if ours and tool != "cull" else None))
    if ours:
        calls = ours[4]
        if calls:
            rows.append("delete   cull per removed file: %.2f stat-family, %.2f unlinkat, %d openat2 (%d files, "
                        "1 %% immutable)" % (sum(n for k, n in calls.items() if k in STAT_FAMILY) / removed,
                                             calls.get("unlinkat", 0) / removed, calls.get("openat2", 0), len(old)))
        if "bfs" in results:
            ratio = ours[0] / results["bfs"][0]
            rows.append("delete   target cull <= 0.6 x bfs -delete: %.2f %s" % (ratio, "met" if ratio <= 0.6 else "MISSED"))
    return ok_all, rows
