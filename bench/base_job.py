# SPDX-License-Identifier: MIT
"""The base job of bench/run: a new crate_warden against a base binary built from an older
commit, on the warm tree, in interleaved rounds: cull --dry-run, check-file-age, summary-report
and permissions --check (with the fixture accounts of the permissions job). Per job the medians
of CPU time (user + system), wall time and peak RSS of both, and the new binary's CPU time
against the base's, with a verdict against --base-ratio.
"""

import hashlib
import os
import shlex
import statistics

from local_jobs import binary_commands, check
from measure import once, sh
from perms_jobs import perms_accounts, perms_answer, perms_check_cmd, perms_expected, perms_fixture

# The jobs by row name, with the job of local_jobs whose manifest answer checks the row.
BASE_JOBS = {"cull": "old", "cfa": "new", "sum": "summary", "perms-k": None}


def base_commands(a, binary, root, wrap):
    """The jobs' commands for one binary, all of it pinned to --base-cpus when given."""
    ours = binary_commands(binary, root, a.workers)
    cmds = {"cull": ours["old"]["cull"], "cfa": ours["new"]["cfa"], "sum": ours["summary"]["sum"],
            "perms-k": perms_check_cmd(a, binary, root, wrap, os.path.join(a.tree_dir, "perms.report"))}
    pin = "taskset -c %s " % shlex.quote(a.base_cpus) if a.base_cpus else ""
    return {job: pin + cmd for job, cmd in cmds.items()}


def report_digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


def answer(a, job, cmd, man, perms_want):
    """One binary's answer to a job: (result line, agrees with the expected figures, what must be
    the same for both binaries). The expected figures are the manifest's, for the permissions
    check find's owners and modes of the same paths; what both must share is the figures found,
    for the permissions check its whole report."""
    if job == "perms-k":
        out = sh(cmd).stdout
        ok = perms_answer(out) == perms_want
        if not ok:
            print("base/perms-k: answer %s, expected (examined, mismatched) %s" % (perms_answer(out), perms_want))
        return out, ok, report_digest(os.path.join(a.tree_dir, "perms.report"))
    ok, got, want, err = check(BASE_JOBS[job], job, cmd, man)
    if not ok:
        print("base/%s: answer %s, expected %s %s" % (job, got, want, err.strip()[:200]))
    return sh(cmd).stdout, ok, got


def spread(values):
    """The interquartile range relative to the median: the runs' noise."""
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return (q[2] - q[0]) / q[1] if q[1] else 0.0


def base_job(a, new, root, man):
    """Rows of the base job and whether an answer was wrong or differed between the binaries."""
    jobs = [j for j in a.base_jobs.split(",") if j]
    unknown = [j for j in jobs if j not in BASE_JOBS]
    if unknown:
        return ["base     unknown job(s) %s (known: %s)" % (",".join(unknown), ",".join(BASE_JOBS))], True
    wrap, perms_want = "", None
    if "perms-k" in jobs:
        names = perms_accounts(root)
        wrap = perms_fixture(a, names)
        perms_want = perms_expected(wrap, root, names)
    binaries = {"base": a.base_binary, "new": new}
    cmds = {b: base_commands(a, path, root, wrap) for b, path in binaries.items()}
    print("base: %s against %s, %d interleaved rounds, cpus %s, load %s"
          % (new, a.base_binary, a.base_rounds, a.base_cpus or "all", "%.1f %.1f %.1f" % os.getloadavg()))
    rows = ["%-8s %-5s %9s %9s %9s %8s %7s" % ("job", "bin", "cpu s", "wall s", "rss MB", "answer", "cpu iqr")]
    failed = False
    for job in jobs:
        # The answers, which are also the warm-up runs.
        answers = {b: answer(a, job, cmds[b][job], man, perms_want) for b in binaries}
        same = answers["base"][0] == answers["new"][0] and answers["base"][2] == answers["new"][2]
        if not same:
            print("base/%s: the binaries answered differently:\n  base: %s\n  new:  %s"
                  % (job, answers["base"][0].strip(), answers["new"][0].strip()))
        runs = {b: [] for b in binaries}
        load = os.getloadavg()[0]
        for i in range(a.base_rounds):
            for b in (("base", "new") if i % 2 == 0 else ("new", "base")):
                runs[b].append(once(cmds[b][job]))
        # (cpu, wall, rss) per binary
        medians = {b: [statistics.median(r[k] for r in runs[b]) for k in (1, 0, 2)] for b in binaries}
        for b in binaries:
            ok = answers[b][1] and same
            failed |= not ok
            rows.append("%-8s %-5s %9.3f %9.3f %9.1f %8s %6.1f%%" % (
                job, b, *medians[b], "ok" if ok else "WRONG", 100 * spread([r[1] for r in runs[b]])))
        cpu, wall, rss = (medians["new"][k] / medians["base"][k] for k in range(3))
        # The two runs of a round are seconds apart and see much the same machine: the median of
        # their ratios is steadier than the ratio of the medians when the load swings.
        paired = statistics.median(n[1] / b[1] for n, b in zip(runs["new"], runs["base"]))
        rows.append("%-8s target cpu new/base <= %.2f: %.3f %s (per round %.3f; wall %.3f, rss %.2f; load %.1f to %.1f)"
                    % (job, a.base_ratio, cpu, "met" if cpu <= a.base_ratio else "MISSED", paired, wall, rss, load,
                       os.getloadavg()[0]))
    return rows, failed
