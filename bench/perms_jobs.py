# SPDX-License-Identifier: MIT
"""The permissions jobs of bench/run over the tree's home/*_sqlbackup accounts, run with fixture
account files in a private mount namespace: permissions --check (perms-k), fixing a fresh copy
(perms-fix), and check-file-age --per-account (per-acct).
"""

import argparse
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import tempfile

from measure import peak_rss_mb, sh, timed
from prepare import NAME_TESTS, prepare_tree

PERMS_UID = 20000


def perms_accounts(root):
    """The account homes of a tree: home/*_sqlbackup directories (not links), sorted."""
    home = os.path.join(root, "home")
    return sorted(n for n in os.listdir(home)
                  if n.endswith("_sqlbackup") and os.path.isdir(os.path.join(home, n))
                  and not os.path.islink(os.path.join(home, n)))


def perms_fixture(a, names):
    """Fixture account files and the wrapper that runs a command with them in a private mount
    namespace (an empty tmpfs over /home, so the accounts' home roots under "/" do not exist)."""
    fix = os.path.join(a.tree_dir, "perms_fixture")
    os.makedirs(fix, exist_ok=True)
    with open(os.path.join(fix, "passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\n")
        for i, n in enumerate(names):
            f.write("%s:x:%d:%d:%s:/home/%s:/bin/sh\n" % (n, PERMS_UID + i, PERMS_UID + i, n, n))
    with open(os.path.join(fix, "group"), "w") as f:
        f.write("root:x:0:\n")
        for i, n in enumerate(names):
            f.write("%s:x:%d:\n" % (n, PERMS_UID + i))
    with open(os.path.join(fix, "shadow"), "w") as f:
        f.write("root:*:19000:0:99999:7:::\n")
        for i, n in enumerate(names):
            f.write("%s:%s:19000:0:99999:7:::\n" % (n, "!" if i % 3 == 0 else "*"))
    wrapper = os.path.join(fix, "ns.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nset -e\nD=%s\n" % shlex.quote(fix))
        f.write("for f in passwd group shadow; do mount --bind \"$D/$f\" /etc/$f; done\n")
        f.write("mount -t tmpfs none /home\nexec sh -c \"$1\"\n")
    os.chmod(wrapper, 0o755)
    return "unshare --mount --propagation private %s " % shlex.quote(wrapper)


def perms_find(root, names, tail):
    """find over every account home for its directories and backup files, then tail."""
    homes = " ".join(shlex.quote(os.path.join(root, "home", n)) for n in names)
    return "find %s \\( -type d -o -type f %s \\) %s" % (homes, NAME_TESTS, tail)


def perms_expected(wrap, root, names):
    """(examined, mismatched) from find's owner, group and mode of the same paths."""
    out = sh(wrap + shlex.quote(perms_find(root, names, "-printf '%U %G %m %y %p\\n'"))).stdout
    total = bad = 0
    home = os.path.join(root, "home")
    for line in out.splitlines():
        uid, gid, mode, kind, path = line.split(" ", 4)
        acct = path[len(home) + 1:].split("/", 1)[0]
        want = PERMS_UID + names.index(acct)
        total += 1
        bad += (int(uid), int(gid), mode) != (want, want, "770" if kind == "d" else "660")
    return total, bad


def perms_check_cmd(a, binary, root, wrap, report):
    """permissions --check over the tree at root, run through wrap (perms_fixture's namespace)."""
    return wrap + shlex.quote("%s -c %s permissions -k -r %s --workers %d"
                              % (shlex.quote(binary), shlex.quote(root), shlex.quote(report), a.workers))


def perms_answer(out):
    """(examined, mismatched) from the result line of permissions --check, or None."""
    m = re.match(r"(?:CRIT: (\d+) of (\d+) total paths are mismatched|OK: (\d+) paths are OK)", out)
    return (int(m[2]), int(m[1])) if m and m[1] else ((int(m[3]), 0) if m else None)


def perms_check_job(a, binary, root, man):
    names = perms_accounts(root)
    wrap = perms_fixture(a, names)
    report = os.path.join(a.tree_dir, "perms.report")
    ours = perms_check_cmd(a, binary, root, wrap, report) + "; test $? -eq 2 -o $? -eq 0"
    fd = shutil.which("fdfind") or shutil.which("fd")
    homes = " ".join(shlex.quote(os.path.join(root, "home", n)) for n in names)
    peers = {"find": wrap + shlex.quote(perms_find(root, names, "-printf '%U %G %m %p\\n'"))}
    if fd and shutil.which("lsattr"):
        pattern = shlex.quote(r"^.*\.(7z|bak)$")
        peers["fd+find"] = wrap + shlex.quote(
            "{ %s -u -t d . %s -X lsattr -d; %s -u -t f %s %s -X lsattr; %s; } >/dev/null"
            % (fd, homes, fd, pattern, homes, perms_find(root, names, "-printf '%U %G %m %p\\n'")))
    want = perms_expected(wrap, root, names)
    r = sh(ours.replace("; test $? -eq 2 -o $? -eq 0", ""))
    got = perms_answer(r.stdout)
    rows, failed = [], got != want
    if failed:
        print("permissions --check: answer %s, expected (examined, mismatched) %s %s" % (got, want, r.stdout + r.stderr))
    print("permissions: %d accounts, %d paths examined (generator's job5: %d paths in the whole tree)"
          % (len(names), want[0], man["job5"]["paths_checked"]))
    times = {}
    for tool, cmd in [("ours", ours)] + list(peers.items()):
        w, cpu = timed(cmd, a.runs)
        times[tool] = w
        rows.append("%-8s %-8s %9.3f %9.3f %9.1f %10s %8s  %s" % (
            "perms-k", tool, w, cpu, peak_rss_mb(cmd), "", "WRONG" if failed and tool == "ours" else "ok",
            "" if tool == "ours" else "%.2f" % (times["ours"] / w)))
    if "fd+find" in times:
        ratio = times["ours"] / times["fd+find"]
        rows.append("%-8s target ours <= 0.30 x fd+find: %.2f %s" % ("perms-k", ratio, "met" if ratio <= 0.3 else "MISSED"))
    return rows, failed


def per_account_job(a, binary, root):
    names = perms_accounts(root)
    wrap = perms_fixture(a, names)
    b, q = shlex.quote(binary), shlex.quote(root)
    plain = wrap + shlex.quote("%s -c %s check-file-age -a 24h -w %d; test $? -le 2" % (b, q, a.workers))
    ours = wrap + shlex.quote("%s -c %s check-file-age -a 24h --per-account -w %d; test $? -le 2"
                              % (b, q, a.workers))
    unlocked = [n for i, n in enumerate(names) if i % 3 != 0]
    stale = 0
    for n in unlocked:
        home = shlex.quote(os.path.join(root, "home", n))
        stale += not sh("find %s -type f %s -mmin -1440 -print -quit" % (home, NAME_TESTS)).stdout.strip()
    r = sh(ours.replace("; test $? -le 2", ""))
    m = re.match(r"(?:OK: All (\d+) accounts|CRIT: (\d+) of (\d+) accounts)", r.stdout)
    got = ((0, int(m[1])) if m[1] else (int(m[2]), int(m[3]))) if m else None
    failed = got != (stale, len(unlocked))
    if failed:
        print("check-file-age --per-account: answer %s, expected (stale, accounts) %s %s"
              % (got, (stale, len(unlocked)), (r.stdout + r.stderr)[:300]))
    rows, times = [], {}
    for tool, cmd in (("plain", plain), ("ours", ours)):
        w, cpu = timed(cmd, a.runs)
        times[tool] = w
        rows.append("%-8s %-8s %9.3f %9.3f %9.1f %10s %8s  %s" % (
            "per-acct", tool, w, cpu, peak_rss_mb(cmd), "", "WRONG" if failed and tool == "ours" else "ok",
            "" if tool == "plain" else "%.2f" % (w / times["plain"])))
    ratio = times["ours"] / times["plain"]
    rows.append("%-8s target --per-account <= 1.20 x plain check-file-age: %.2f %s"
                % ("per-acct", ratio, "met" if ratio <= 1.2 else "MISSED"))
    # The summary with its table of the same accounts, beside the summary alone.
    report = os.path.join(a.tree_dir, "per-account-stats.txt")
    sums = {"sum": "%s -c %s summary-report -q -p %s" % (b, q, shlex.quote(report))}
    sums["sum-acct"] = sums["sum"] + " --per-account"
    r = sh(wrap + shlex.quote(sums["sum-acct"]))
    table = "Total (%d accounts)" % len(unlocked)
    ok = r.returncode == 0 and os.path.exists(report) and table in open(report, encoding="utf-8").read()
    if not ok:
        print("summary-report --per-account: no '%s' row %s" % (table, (r.stdout + r.stderr)[:300]))
    failed |= not ok
    for tool, cmd in sums.items():
        w, cpu = timed(wrap + shlex.quote(cmd), a.runs)
        times[tool] = w
        rows.append("%-8s %-8s %9.3f %9.3f %9.1f %10s %8s  %s" % (
            "per-acct", tool, w, cpu, peak_rss_mb(wrap + shlex.quote(cmd)), "",
            "WRONG" if not ok and tool == "sum-acct" else "ok", "" if tool == "sum" else "%.2f" % (w / times["sum"])))
    ratio = times["sum-acct"] / times["sum"]
    rows.append("%-8s target summary-report --per-account <= 1.15 x summary-report: %.2f %s"
                % ("per-acct", ratio, "met" if ratio <= 1.15 else "MISSED"))
    return rows, failed


def perms_fix_job(a, binary):
    b = argparse.Namespace(**vars(a))
    b.objects = a.perms_fix_objects
    src, _ = prepare_tree(b)
    names = perms_accounts(src)
    wrap = perms_fixture(a, names)
    copy = src + "_perms_copy"
    report = os.path.join(a.tree_dir, "perms.report")
    prepare = "chattr -R -i %s 2>/dev/null; rm -rf %s && cp -a %s %s" % ((shlex.quote(copy),) * 2 + (shlex.quote(src), shlex.quote(copy)))
    ours = wrap + shlex.quote("%s -c %s permissions -r %s --workers %d --immut-age 720h"
                              % (shlex.quote(binary), shlex.quote(copy), report, a.workers))
    steps = []
    for i, n in enumerate(names):
        h = shlex.quote(os.path.join(copy, "home", n))
        steps.append("find %s \\( -type d -o -type f %s \\) -exec chown %d:%d {} +" % (h, NAME_TESTS, PERMS_UID + i, PERMS_UID + i))
        steps.append("find %s -type d -exec chmod 770 {} +" % h)
        steps.append("find %s -type f %s -exec chmod 660 {} +" % (h, NAME_TESTS))
        steps.append("find %s -type f %s -mmin +43200 -exec chattr +i {} +" % (h, NAME_TESTS))
    peer = wrap + shlex.quote(" && ".join(steps))
    verify = wrap + shlex.quote("%s -c %s permissions -k -r %s --immut-age 720h" % (shlex.quote(binary), shlex.quote(copy), report))
    rows, failed = [], False
    times = {}
    for tool, cmd in (("ours", ours), ("find", peer)):
        sh(prepare)
        r = sh(cmd)
        v = sh(verify)
        ok = v.stdout.startswith("OK: ") and r.returncode == 0
        failed |= not ok
        if not ok:
            print("permissions fix/%s: afterwards %s %s" % (tool, v.stdout.strip(), r.stdout.strip()[:200]))
        with tempfile.NamedTemporaryFile(suffix=".json") as f:
            subprocess.run(["hyperfine", "--style", "none", "--runs", str(a.runs), "--prepare", prepare,
                            "--export-json", f.name, cmd], check=True, stdout=subprocess.DEVNULL)
            res = json.load(open(f.name))["results"][0]
        times[tool] = statistics.median(res["times"])
        rows.append("%-8s %-8s %9.3f %9.3f %9s %10s %8s  %s" % (
            "perms-fix", tool, times[tool], res["user"] + res["system"], "", "", "ok" if ok else "WRONG",
            "" if tool == "ours" else "%.2f" % (times["ours"] / times[tool])))
    ratio = times["ours"] / times["find"]
    rows.append("%-8s target ours <= 0.50 x find: %.2f %s (tree %s)" % ("perms-fix", ratio, "met" if ratio <= 0.5 else "MISSED", a.perms_fix_objects))
    sh(prepare.split(" && ")[0])
    return rows, failed
