# SPDX-License-Identifier: MIT
"""The hostile job of bench/run: every operation of the built binary on trees a customer shapes
(wide, fan, deep, match), its wall time and peak RSS against the targets.
"""

import os
import re
import shlex
import subprocess
import time

from measure import sh
from perms_jobs import perms_fixture

HOSTILE_ACCOUNT = "a_sqlbackup"
HOSTILE_RSS_MB = 150
# The deep chain's targets: every operation within these, and the permissions report within
# HOSTILE_DEEP_REPORT_MB (its paths are shortened in the middle).
HOSTILE_DEEP_RSS_MB = 100
HOSTILE_DEEP_WALL_S = 5
HOSTILE_DEEP_REPORT_MB = 20


def deep_chain(top, levels):
    """A chain of `levels` directories named by 255 copies of "d" below top, built from
    descriptors as a customer builds it over SFTP (no call names more than one component)."""
    name = "d" * 255
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            os.mkdir(name, 0o755, dir_fd=fd)
            nxt = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = nxt
    finally:
        os.close(fd)


def deep_reset(home):
    """hostile_reset for a tree no path can name: every directory 0:0 and 0755, every backup
    0:0 and 0644, through descriptors."""
    stack = [os.open(home, os.O_RDONLY | os.O_DIRECTORY)]
    os.chown(stack[0], 0, 0)
    os.chmod(stack[0], 0o755)
    while stack:
        fd = stack.pop()
        for e in os.scandir(fd):
            if e.is_dir(follow_symlinks=False):
                os.chown(e.name, 0, 0, dir_fd=fd, follow_symlinks=False)
                os.chmod(e.name, 0o755, dir_fd=fd)
                stack.append(os.open(e.name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd))
            elif e.name.endswith(".bak"):
                os.chown(e.name, 0, 0, dir_fd=fd, follow_symlinks=False)
                os.chmod(e.name, 0o644, dir_fd=fd)
        os.close(fd)


def hostile_trees(a):
    """Two trees under --tree-dir, built once and reused: `wide`, one directory of
    --hostile-entries empty files with 200-byte names that are no backups, and `fan`, a tree of
    --hostile-dirs directories (1,000 per parent). Each has the account's home at
    chroot/home/a_sqlbackup, and one old and one fresh backup, restored on every call."""
    trees = {}
    for kind, count in (("wide", a.hostile_entries), ("fan", a.hostile_dirs), ("deep", a.hostile_depth)):
        if kind not in a.hostile_trees.split(","):
            continue
        base = os.path.join(a.tree_dir, "hostile_%s_%d" % (kind, count))
        home = os.path.join(base, "chroot", "home", HOSTILE_ACCOUNT)
        done = base + ".built"
        if not os.path.exists(done):
            sh("rm -rf %s" % shlex.quote(base))
            os.makedirs(os.path.join(home, kind))
            if kind == "wide":
                fd = os.open(os.path.join(home, kind), os.O_RDONLY | os.O_DIRECTORY)
                for i in range(count):
                    os.close(os.open("n" * 190 + "%06d.txt" % i, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
                os.close(fd)
            elif kind == "deep":
                deep_chain(os.path.join(home, kind), count)
            else:
                for i in range(0, count, 1000):
                    parent = os.path.join(home, kind, "s%04d" % (i // 1000))
                    os.mkdir(parent)
                    for j in range(min(1000, count - i)):
                        os.mkdir(os.path.join(parent, "t%03d" % j))
            open(done, "w").close()
        for name, mtime in (("old.bak", 1577836800), ("new.bak", time.time())):
            path = os.path.join(home, name)
            open(path, "w").close()
            os.utime(path, (mtime, mtime))
        trees[kind] = (base, home)
    return trees


def hostile_reset(home):
    """Owners and modes as the tree was built, after the permissions run fixed them."""
    if os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(home)))).startswith("hostile_deep_"):
        return deep_reset(home)
    q = shlex.quote(home)
    sh("find %s \\( -type d -o -name '*.bak' \\) -exec chown 0:0 {} + && find %s -type d -exec chmod 755 {} + "
       "&& chmod 644 %s/*.bak" % (q, q, q))


HOSTILE_MATCH_RSS_MB = 400


def hostile_match_tree(a):
    """`match`: one directory of --hostile-entries old backups with 200-byte names, every one a
    hit of cull. Built once; the files a cull run removed are made again on every call."""
    base = os.path.join(a.tree_dir, "hostile_match_%d" % a.hostile_entries)
    d = os.path.join(base, "chroot", "home", HOSTILE_ACCOUNT, "match")
    os.makedirs(d, exist_ok=True)
    fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    try:
        have = set(os.listdir(fd))
        for i in range(a.hostile_entries):
            name = "m" * 190 + "%06d.bak" % i
            if name not in have:
                os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
                os.utime(name, (1577836800, 1577836800), dir_fd=fd, follow_symlinks=False)
    finally:
        os.close(fd)
    return base


def hostile_match_job(a, binary):
    """cull over the match tree, every name a hit, against HOSTILE_MATCH_RSS_MB: the dry run and
    the removal, each writing its report (which streams as it is rendered)."""
    rows, failed = [], False
    for name, flags, removes in (("cull --dry-run", "-n -r %s/", False), ("cull", "-r %s/", True)):
        if a.hostile_ops and not any(name.startswith(o) for o in a.hostile_ops.split(",")):
            continue
        base = hostile_match_tree(a)
        rq = shlex.quote(os.path.join(base, "reports"))
        sh("rm -rf %s && mkdir -p %s" % (rq, rq))
        cmd = "%s -c %s cull -a 720h %s" % (shlex.quote(binary), shlex.quote(os.path.join(base, "chroot")),
                                            flags % rq)
        start = time.time()
        r = subprocess.run(["/usr/bin/time", "-v", "sh", "-c", cmd], text=True, capture_output=True)
        wall_s = time.time() - start
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
        rss = int(m[1]) / 1024 if m else float("nan")
        ok = r.stdout.startswith("OK: ")
        if ok:
            out = sh("ls %s" % rq).stdout.split()
            report = os.path.join(base, "reports", out[0]) if len(out) == 1 else ""
            with open(report or os.devnull, "rb") as f:
                head = f.read(4096).decode("utf-8", "replace")
            entries = sh("grep -c '^\t\t\t\"mode\": ' %s" % shlex.quote(report)).stdout.strip() if report else ""
            ok = ('"total_pruned": %d\n' % a.hostile_entries) in head and entries == str(a.hostile_entries)
        if ok and removes:
            ok = not any(n.endswith(".bak") for n in os.listdir(os.path.join(base, "chroot", "home",
                                                                             HOSTILE_ACCOUNT, "match")))
        failed |= not ok
        if not ok:
            print("hostile match/%s: %s %s" % (name, r.stdout.strip()[:200], r.stderr.strip()[-300:]))
        rows.append("%-8s %-5s %-15s %9.3f %9.1f %8s  target rss <= %d MB: %s"
                    % ("hostile", "match", name, wall_s, rss, "ok" if ok else "WRONG", HOSTILE_MATCH_RSS_MB,
                       "met" if rss <= HOSTILE_MATCH_RSS_MB else "MISSED"))
        sh("rm -rf %s" % rq)
    return rows, failed


def hostile_job(a, binary):
    """Every operation of the binary once over each hostile tree, with its peak RSS against
    HOSTILE_RSS_MB; answers checked from the result lines."""
    wrap = perms_fixture(a, [HOSTILE_ACCOUNT])
    rows, failed = [], False
    for kind, (base, home) in hostile_trees(a).items():
        root = os.path.join(base, "chroot")
        reports = os.path.join(base, "reports")
        hostile_reset(home)
        b, q, rq = shlex.quote(binary), shlex.quote(root), shlex.quote(reports)
        perms = lambda extra: wrap + shlex.quote("%s -c %s permissions -r %s/perms.report %s" % (b, q, rq, extra))
        ops = [
            ("check-file-age", "%s -c %s check-file-age -a 24h" % (b, q), r"OK: 1 files "),
            ("cull --check", "%s -c %s cull -a 720h -k" % (b, q), r"WARN: There are 1 matching"),
            ("cull --dry-run", "%s -c %s cull -a 720h -n -r %s/" % (b, q, rq), r"OK: "),
            ("permissions -k", perms("-k"), r"CRIT: (\d+) of \1 total paths are mismatched"),
            ("permissions", perms(""), r"OK: "),
            ("summary-report", "%s -c %s summary-report --quiet --filepath %s/stats.txt" % (b, q, rq), r"OK: "),
            ("cull", "%s -c %s cull -a 720h" % (b, q), r"OK: "),
        ]
        for name, cmd, want in ops:
            if a.hostile_ops and not any(name.startswith(o) for o in a.hostile_ops.split(",")):
                continue
            sh("rm -rf %s && mkdir -p %s" % (rq, rq))
            start = time.time()
            r = subprocess.run(["/usr/bin/time", "-v", "sh", "-c", cmd], text=True, capture_output=True)
            wall_s = time.time() - start
            m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
            rss = int(m[1]) / 1024 if m else float("nan")
            ok = re.match(want, r.stdout) is not None
            failed |= not ok
            if not ok:
                print("hostile %s/%s: %s %s" % (kind, name, r.stdout.strip()[:200], r.stderr.strip()[-300:]))
            if kind == "deep":
                report = os.path.join(reports, "perms.report")
                report_mb = os.path.getsize(report) / 1e6 if os.path.exists(report) else 0.0
                met = rss <= HOSTILE_DEEP_RSS_MB and wall_s <= HOSTILE_DEEP_WALL_S and report_mb <= HOSTILE_DEEP_REPORT_MB
                rows.append("%-8s %-5s %-15s %9.3f %9.1f %8s  target rss <= %d MB, wall <= %d s, report "
                            "<= %d MB (%.1f MB): %s"
                            % ("hostile", kind, name, wall_s, rss, "ok" if ok else "WRONG", HOSTILE_DEEP_RSS_MB,
                               HOSTILE_DEEP_WALL_S, HOSTILE_DEEP_REPORT_MB, report_mb, "met" if met else "MISSED"))
                continue
            rows.append("%-8s %-5s %-15s %9.3f %9.1f %8s  target rss <= %d MB: %s"
                        % ("hostile", kind, name, wall_s, rss, "ok" if ok else "WRONG", HOSTILE_RSS_MB,
                           "met" if rss <= HOSTILE_RSS_MB else "MISSED"))
        hostile_reset(home)
        sh("rm -rf %s" % rq)
    if "match" in a.hostile_trees.split(","):
        match_rows, match_failed = hostile_match_job(a, binary)
        rows += match_rows
        failed |= match_failed
    header = "%-8s %-5s %-15s %9s %9s %8s" % ("job", "tree", "operation", "wall s", "rss MB", "answer")
    return [header] + rows, failed
