# SPDX-License-Identifier: MIT
"""The jobs old, new and summary on the local tree: search_driver, the built binary (cull
--dry-run, check-file-age, summary-report) and the peers find, bfs, fd and du, warm (after a
warm-up run) or cold (the caches dropped before every run).
"""

import os
import re
import shlex
import shutil
import tempfile

from cull_jobs import cull_cmd, cull_old_targets
from measure import DROP_CACHES, peak_rss_mb, row, sh, stat_calls, timed
from prepare import NAME_TESTS


def commands(driver, root, workers):
    q = shlex.quote(root)
    ours = "%s {job} %s --workers %d" % (shlex.quote(driver), q, workers)
    fd = shutil.which("fdfind") or shutil.which("fd")
    pattern = shlex.quote(r"^.*\.(7z|bak)$")
    jobs = {
        "old": {
            "ours": ours.format(job="old"),
            "find": "find %s -type f %s -mmin +43200" % (q, NAME_TESTS),
            "bfs": "bfs %s -type f %s -mmin +43200" % (q, NAME_TESTS),
            "fd": fd and "%s -u -s -t f --changed-before 720h %s %s" % (fd, pattern, q),
        },
        "new": {
            "ours": ours.format(job="new"),
            "find": "find %s -type f %s -mmin -1440" % (q, NAME_TESTS),
            "bfs": "bfs %s -type f %s -mmin -1440" % (q, NAME_TESTS),
            "fd": fd and "%s -u -s -t f --changed-within 24h %s %s" % (fd, pattern, q),
        },
        "summary": {
            "ours": ours.format(job="summary"),
            "find": "find %s -printf '%%y %%s\\n'" % q,
            "bfs": "bfs %s -printf '%%y %%s\\n'" % q,
            "du": "du -s --apparent-size -B1 %s" % q,
        },
    }
    return {j: {t: c for t, c in tools.items() if c and shutil.which(c.split()[0])} for j, tools in jobs.items()}


def answer(job, tool, out):
    """The figures a tool printed, in the manifest's terms."""
    if tool in BINARY_TOOLS:
        return binary_answer(job, out)
    if job in ("old", "new"):
        return {"count": sum(1 for line in out.splitlines() if line)}
    if tool == "ours":
        m = re.match(r"dirs (\d+) files (\d+) bytes (\d+)", out)
        return {"dirs": int(m[1]), "files": int(m[2]), "bytes": int(m[3])} if m else {}
    if tool == "du":
        return {"bytes": int(out.split()[0])}
    dirs = files = size = 0
    for line in out.splitlines():
        kind, _, n = line.partition(" ")
        size += int(n)
        dirs += kind == "d"
        files += kind == "f"
    return {"dirs": dirs, "files": files, "bytes": size}


def expected(job, man):
    if job == "old":
        return {"count": man["job1_old_matching_files"]}
    if job == "new":
        return {"count": man["job2_new_matching_files"]}
    j3 = man["job3"]
    return {"dirs": j3["dirs_incl_root"], "files": j3["files"], "bytes": j3["bytes_all_objects"]}


# The binary's runs with the guards of a series (cull --keep-newest, check-file-age's set-aside
# rules), timed against the same job without them. The manifest has no answer for them: each only
# has to succeed. (The per-account summary needs the fixture accounts: see perms_jobs.py.)
GUARDED = {"cull-keep3": "cull", "cfa-guard": "cfa"}
GUARD_TARGETS = {"cull-keep3": (1.10, 1.15), "cfa-guard": (1.05, None)}


def check(job, tool, cmd, man):
    if tool in GUARDED:
        r = sh(cmd)
        return r.returncode == 0, {}, {}, r.stderr
    if tool == "cull":
        # The dry run prints only the result line; the check run does the same work and counts.
        cmd = cmd.replace(" --dry-run", " --check") + "; [ $? -eq 1 ]"
    r = sh(cmd)
    got = answer(job, tool, r.stdout)
    want = expected(job, man)
    ok = r.returncode == 0 and all(got.get(k) == v for k, v in want.items() if k in got) and got
    return bool(ok), got, want, r.stderr


BINARY_TOOLS = ("cfa", "sum", "cull") + tuple(GUARDED)
# The report file of the binary's summary job, kept outside the tree.
SUMMARY_REPORT = os.path.join(tempfile.gettempdir(), "cw-bench-summary.txt")


def binary_commands(binary, root, workers):
    """The binary's subcommands that answer a job, by tool name."""
    b, q = shlex.quote(binary), shlex.quote(root)
    return {
        "old": {"cull": cull_cmd(binary, root, workers, "--dry-run"),
                "cull-keep3": cull_cmd(binary, root, workers, "--dry-run", "--keep-newest", "3")},
        "new": {"cfa": "%s -c %s check-file-age -a 24h -w %d" % (b, q, workers),
                "cfa-guard": "%s -c %s check-file-age -a 24h -w %d --min-size 1 --max-future 1h; [ $? -le 2 ]"
                             % (b, q, workers)},
        "summary": {"sum": "%s --chroot %s summary-report --quiet --filepath %s" % (b, q, shlex.quote(SUMMARY_REPORT))},
    }


def binary_answer(job, out):
    if job == "old":
        m = re.match(r"WARN: There are (\d+) matching files", out)
        return {"count": int(m[1])} if m else {}
    if job == "summary":
        return report_answer(SUMMARY_REPORT) if out.startswith("OK: ") else {}
    m = re.match(r"OK: (\d+) files under ", out)
    return {"count": int(m[1])} if m else {}


def binary_target_rows(job, results):
    rows = []
    for tool, base in GUARDED.items():
        if tool in results and base in results:
            wall, rss = GUARD_TARGETS[tool]
            ratio = results[tool][0] / results[base][0]
            rows.append("%-8s target %s <= %.2f x %s: %.2f %s" % (job, tool, wall, base, ratio,
                                                                 "met" if ratio <= wall else "MISSED"))
            if rss is not None:
                r = results[tool][2] / results[base][2]
                rows.append("%-8s target %s peak RSS <= %.2f x %s: %.2f %s" % (job, tool, rss, base, r,
                                                                              "met" if r <= rss else "MISSED"))
    if job == "new" and "cfa" in results:
        for peer, limit in (("fd", 0.6), ("find", 0.45)):
            if peer in results:
                ratio = results["cfa"][0] / results[peer][0]
                rows.append("%-8s target check-file-age <= %.2f x %s: %.2f %s"
                            % (job, limit, peer, ratio, "met" if ratio <= limit else "MISSED"))
        rows.append("%-8s target check-file-age peak RSS <= 50 MB: %.1f %s"
                    % (job, results["cfa"][2], "met" if results["cfa"][2] <= 50 else "MISSED"))
    if job == "old" and "cull" in results:
        rows += cull_old_targets(results)
    if job == "summary" and "sum" in results:
        b = results["sum"]
        for peer, limit in (("du", 0.5), ("find", 0.45)):
            if peer in results:
                ratio = b[0] / results[peer][0]
                rows.append("%-8s target summary-report <= %.2f x %s: %.2f %s"
                            % (job, limit, peer, ratio, "met" if ratio <= limit else "MISSED"))
        rows.append("%-8s target summary-report peak RSS <= 30 MB: %.1f %s" % (job, b[2], "met" if b[2] <= 30 else "MISSED"))
    return rows


def report_answer(path):
    """Directories, regular files and the summed sizes ("Total Used", bytes) of a summary report."""
    try:
        text = open(path, encoding="utf-8").read()
    except OSError:
        return {}
    totals = re.findall(r"┃ Total ┃ +(\d+) +┃", text)
    used = re.search(r"Total Used.*?┃ B +│ (\d+) ", text, re.S)
    if len(totals) != 2 or not used:
        return {}
    return {"dirs": int(totals[0]), "files": int(totals[1]), "bytes": int(used[1])}


def search_job(a, driver, binary, root, man, job, non_links, label=None, prepare=None, runs=None, warmup=1,
               strace=True):
    """One of the jobs old, new and summary on the tree at root: every tool's answer checked, then
    timed (each run after prepare, when given). Rows are labelled label (default: the job)."""
    label = label or job
    cmds = commands(driver, root, a.workers)[job]
    cmds.update(binary_commands(binary, root, a.workers).get(job, {}))
    results = {}
    rows = []
    failed = False
    for tool, cmd in cmds.items():
        ok, got, want, err = check(job, tool, cmd, man)
        failed |= not ok
        if not ok:
            print("%s/%s: answer %s, expected %s %s" % (label, tool, got, want, err.strip()[:200]))
        w, cpu = timed(cmd, runs or a.runs, prepare, warmup)
        rss = peak_rss_mb(cmd)
        stats = float("nan") if a.no_strace or not strace else stat_calls(cmd) / non_links
        results[tool] = (w, cpu, rss, stats, ok)
    ours = results.get("ours")
    for tool, (w, cpu, rss, stats, ok) in results.items():
        compared = tool != "ours" and tool not in BINARY_TOOLS and ours
        rows.append(row(label, tool, w, cpu, rss, stats, ok, ours[0] if compared else None))
    if ours and job in ("old", "new") and label == job:
        for peer, limit in (("fd", 0.75), ("find", 0.5)):
            if peer in results:
                ratio = ours[0] / results[peer][0]
                rows.append("%-8s target ours <= %.2f x %s: %.2f %s" % (job, limit, peer, ratio,
                                                                      "met" if ratio <= limit else "MISSED"))
    if label == job:
        rows += binary_target_rows(job, results)
    return rows, failed


def cold_job(a, driver, binary, root, man):
    """old, new and summary with the page, dentry and inode caches dropped before every run."""
    rows, failed = [], False
    for job in ("old", "new", "summary"):
        more, bad = search_job(a, driver, binary, root, man, job, 0, label="cold-" + job[:3], prepare=DROP_CACHES,
                               warmup=0, strace=False)
        rows += more
        failed |= bad
    return rows, failed
