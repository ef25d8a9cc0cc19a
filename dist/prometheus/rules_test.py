#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Prometheus rules as an administrator loads them.

promtool accepts both rule files and passes their unit tests; every alert has a severity, a
summary, a description and a runbook_url that points at its own section of the runbook, and
the unit tests make every alert fire at least once and stay silent at least once; the
thresholds hold a job interval for every timer job, equal to its timer's calendar.

Usage: rules_test.py DIR RUNBOOK JOB=CALENDAR...   (exit status 77: promtool is missing)
"""
import os
import re
import shutil
import subprocess
import sys

import yaml

RUNBOOK_URL = "file:///usr/share/doc/crate-warden/prometheus-runbook.md"
SEVERITIES = {"critical", "warning", "info"}
# The OnCalendar= shorthands of systemd.time(7) that our timers use, in seconds.
CALENDAR_SECONDS = {"hourly": 3600, "daily": 86400, "weekly": 7 * 86400}

failures = []


def fail(text):
    failures.append(text)


def main():
    directory, runbook_path, jobs = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3:]
    promtool = shutil.which("promtool")
    if promtool is None:
        print("SKIP: promtool (Debian package prometheus) is missing")
        return 77
    alerts_file = os.path.join(directory, "crate-warden.rules.yml")
    thresholds_file = os.path.join(directory, "crate-warden-thresholds.rules.yml")
    tests_files = sorted(os.path.join(directory, f) for f in os.listdir(directory) if f.endswith(".test.yml"))
    for argv in ([promtool, "check", "rules", alerts_file, thresholds_file],
                 [promtool, "test", "rules", *tests_files]):
        r = subprocess.run(argv, cwd=directory, capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"{' '.join(argv[1:])}: exit status {r.returncode}\n{r.stdout}{r.stderr}")

    alerts = [rule for group in yaml.safe_load(open(alerts_file))["groups"]
              for rule in group["rules"] if "alert" in rule]
    with open(runbook_path) as f:
        sections = [line[3:].strip() for line in f if line.startswith("## ")]
    names = [a["alert"] for a in alerts]
    for a in alerts:
        name = a["alert"]
        if a.get("labels", {}).get("severity") not in SEVERITIES:
            fail(f"{name}: severity {a.get('labels', {}).get('severity')!r} is none of {sorted(SEVERITIES)}")
        notes = a.get("annotations", {})
        for key in ("summary", "description", "runbook_url"):
            if not notes.get(key):
                fail(f"{name}: no {key}")
        if notes.get("runbook_url") != f"{RUNBOOK_URL}#{name.lower()}":
            fail(f"{name}: runbook_url {notes.get('runbook_url')!r} is not {RUNBOOK_URL}#{name.lower()}")
        if name not in sections:
            fail(f"{name}: no section '## {name}' in {runbook_path}")
    for s in sections:
        if s not in names:
            fail(f"runbook section '## {s}' is no alert's")

    firing, silent = set(), set()
    for tests_file in tests_files:
        for test in yaml.safe_load(open(tests_file))["tests"]:
            for case in test.get("alert_rule_test", []):
                (firing if case.get("exp_alerts") else silent).add(case["alertname"])
    for name in names:
        if name not in firing:
            fail(f"{name}: no unit test makes it fire")
        if name not in silent:
            fail(f"{name}: no unit test sees it silent")

    intervals = {}
    for group in yaml.safe_load(open(thresholds_file))["groups"]:
        for rule in group["rules"]:
            if rule.get("record") != "crate_warden:job_interval_seconds":
                continue
            m = re.fullmatch(r"vector\((\d+)\)", rule["expr"].strip())
            intervals[rule.get("labels", {}).get("command")] = int(m.group(1)) if m else None
    for job in jobs:
        command, calendar = job.split("=", 1)
        if calendar not in CALENDAR_SECONDS:
            fail(f"{command}: calendar {calendar!r} has no interval here; add it to CALENDAR_SECONDS")
        elif intervals.get(command) != CALENDAR_SECONDS[calendar]:
            fail(f"{command}: crate_warden:job_interval_seconds is {intervals.get(command)}, "
                 f"its timer runs {calendar} ({CALENDAR_SECONDS[calendar]} s)")

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(f"OK: {len(names)} alerts, each firing and silent in the unit tests; "
              f"{len(jobs)} timer jobs with their intervals")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
