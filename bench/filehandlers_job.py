# SPDX-License-Identifier: MIT
"""The filehandlers job of bench/run: check-filehandlers against find over /proc/*/fd, while
extra processes hold descriptors.
"""

import os
import re
import shlex
import subprocess

from measure import peak_rss_mb, sh, timed


def start_holders(processes, fds):
    """processes sleeping processes, each holding fds descriptors of /dev/null besides its standard
    streams."""
    held = [os.open("/dev/null", os.O_RDONLY) for _ in range(fds)]
    procs = []
    try:
        for _ in range(processes):
            procs.append(subprocess.Popen(["sleep", "100000"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, pass_fds=held))
    except BaseException:
        stop_holders(procs)
        raise
    finally:
        for fd in held:
            os.close(fd)
    return procs


def stop_holders(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def filehandlers_job(a, binary):
    cmds = {
        "ours": "%s check-filehandlers -l 1000000000 -w %d" % (shlex.quote(binary), a.workers),
        "find": "find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -printf '%l\\n' 2>/dev/null | wc -l",
    }
    procs = start_holders(a.fh_processes, a.fh_fds)
    try:
        counts = {}
        ours_out = sh(cmds["ours"])
        m = re.search(r"Files Open: (\d+) \(across (\d+) processes\)", ours_out.stdout)
        counts["ours"] = int(m[1]) if m and ours_out.returncode == 0 else None
        counts["find"] = int(sh(cmds["find"]).stdout.split()[0])
        floor = a.fh_processes * a.fh_fds
        # Both include every held descriptor. find also prints an empty line for a link it
        # cannot read, which the check leaves out, and the process table moves between the two
        # runs, so ours may only be lower than find's, or higher by at most 2 %.
        ok = {t: c is not None and c >= floor and c <= 1.02 * counts["find"] for t, c in counts.items()}
        if not all(ok.values()):
            print("filehandlers: counts %s, at least %d expected %s" % (counts, floor, ours_out.stdout[:200]))
        results = {}
        for tool, cmd in cmds.items():
            w, cpu = timed(cmd, a.runs)
            results[tool] = (w, cpu, peak_rss_mb(cmd), float("nan"), ok[tool])
    finally:
        stop_holders(procs)
    rows = []
    for tool, (w, cpu, rss, stats, good) in results.items():
        ratio = "%.2f" % (results["ours"][0] / w) if tool != "ours" else ""
        rows.append("%-8s %-6s %9.3f %9.3f %9.1f %10s %8s  %s"
                    % ("fh", tool, w, cpu, rss, "-", "ok" if good else "WRONG", ratio))
    ratio = results["ours"][0] / results["find"][0]
    rows.append("fh       target ours <= 0.50 x find: %.2f %s" % (ratio, "met" if ratio <= 0.5 else "MISSED"))
    return rows, not all(ok.values())
