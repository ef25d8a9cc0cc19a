# SPDX-License-Identifier: MIT
"""What every job of bench/run measures with, and the rows it prints: commands run through the
shell, wall and CPU time (hyperfine, or one run from the kernel's accounting), peak RSS
(/usr/bin/time -v), system calls (strace -c -f), the caches dropped before cold runs, and the
table's header and rows.
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

# The system calls that the stat/obj column counts.
STAT_FAMILY = {"stat", "lstat", "fstat", "newfstatat", "fstatat64", "statx", "stat64", "lstat64", "fstat64"}
# Written back and dropped before every timed run of a cold job: every directory block and
# inode comes from the disk, as on the first run after a night's backups.
DROP_CACHES = "sync; echo 3 > /proc/sys/vm/drop_caches"
# The table's header; row() and the jobs' own rows line up below it.
HEADER = "%-8s %-6s %9s %9s %9s %10s %8s  %s" % ("job", "tool", "wall s", "cpu s", "rss MB", "stat/obj", "answer",
                                                 "ours/peer wall")


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=False, text=True, capture_output=True, **kw)


def die(msg):
    sys.exit("bench/run: " + msg)


def timed(cmd, runs, prepare=None, warmup=1):
    """Median wall and mean CPU time of runs after warmup runs, each after prepare (not timed)."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        args = ["hyperfine", "--style", "none", "--warmup", str(warmup), "--runs", str(runs), "--export-json",
                f.name]
        if prepare:
            args += ["--prepare", prepare]
        subprocess.run(args + [cmd], check=True, stdout=subprocess.DEVNULL)
        res = json.load(open(f.name))["results"][0]
    return statistics.median(res["times"]), res["user"] + res["system"]


def peak_rss_mb(cmd):
    r = subprocess.run(["/usr/bin/time", "-v", "sh", "-c", cmd + " >/dev/null"], text=True,
                       capture_output=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(m[1]) / 1024 if m else float("nan")


def once(cmd):
    """Wall time, CPU time (user + system) and peak RSS in MB of one run of cmd through the shell,
    as the kernel accounts for it and every process it waited for. The peak RSS comes from
    /usr/bin/time, whose small image the shell inherits (a child of this script would count the
    interpreter's)."""
    with tempfile.NamedTemporaryFile(suffix=".txt") as f:
        start = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", f.name, "sh", "-c", cmd],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, use = os.wait4(p.pid, 0)
        wall = time.monotonic() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        rss = f.read().decode().split()
    return wall, use.ru_utime + use.ru_stime, int(rss[-1]) / 1024 if rss else float("nan")


def stat_calls(cmd):
    with tempfile.NamedTemporaryFile(suffix=".txt") as f:
        subprocess.run(["strace", "-f", "-c", "-o", f.name, "sh", "-c", cmd + " >/dev/null"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        total = 0
        for line in open(f.name):
            parts = line.split()
            if len(parts) >= 5 and parts[-1] in STAT_FAMILY and parts[3].isdigit():
                total += int(parts[3])
        return total


def syscalls(cmd, prepare=None):
    """Calls per system call name of one run under strace -f -c."""
    if prepare:
        sh(prepare)
    counts = {}
    with tempfile.NamedTemporaryFile(suffix=".txt") as f:
        subprocess.run(["strace", "-f", "-c", "-o", f.name, "sh", "-c", cmd + " >/dev/null"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in open(f.name):
            parts = line.split()
            if len(parts) >= 5 and parts[3].isdigit():
                counts[parts[-1]] = int(parts[3])
    return counts


def row(job, tool, w, cpu, rss, stats, ok, ours_wall=None):
    """One row of the table; its last column is ours_wall / w when ours_wall is given."""
    ratio = "" if ours_wall is None else "%.2f" % (ours_wall / w)
    return "%-8s %-6s %9.3f %9.3f %9.1f %10.3f %8s  %s" % (job, tool, w, cpu, rss, stats, "ok" if ok else "WRONG",
                                                          ratio)
