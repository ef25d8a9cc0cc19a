#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of the Icinga2 CheckCommands with a real Icinga2 (Debian's icinga2-bin).

  icinga2_test.py validate CONF [EXAMPLE...]
      `icinga2 daemon -C` on a minimal configuration that includes the Icinga Template Library,
      the plugin definitions and CONF, so the commands load beside everything Icinga2 ships, and
      each EXAMPLE as part of the master zone's configuration (zones.d/master/), with the zones
      and endpoints of the master and of the example's backup server.

  icinga2_test.py daemon CONF BINARY
      Starts the daemon in the foreground on a private configuration (its own process group,
      every directory in a temporary one), lets it run services through the commands of CONF
      with BINARY as the executable, and reads back the state, output and performance data
      that its perfdata writer recorded.

Both need root (the daemon is told to run as root) and exit with 77, the skip status, when
icinga2 is missing or the user is not root.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
WAIT_SECONDS = 60


def icinga2_or_skip():
    exe = shutil.which("icinga2") or ("/usr/sbin/icinga2" if os.path.exists("/usr/sbin/icinga2") else None)
    if exe is None:
        print("SKIP: icinga2 is not installed (Debian package icinga2-bin)")
        sys.exit(SKIP)
    if os.geteuid() != 0:
        print("SKIP: the daemon is told to run as root, so this needs root")
        sys.exit(SKIP)
    return exe


def daemon_command(exe, conf, base, *extra):
    """icinga2 daemon on conf, with every directory it writes below base."""
    dirs = {"ConfigDir": "etc", "DataDir": "data", "LogDir": "log", "CacheDir": "cache",
            "SpoolDir": "spool", "InitRunDir": "run"}
    cmd = [exe, "daemon", "-c", conf, "-DRunAsUser=root", "-DRunAsGroup=root"]
    for name, sub in dirs.items():
        path = os.path.join(base, sub)
        os.makedirs(path, exist_ok=True)
        cmd.append("-D%s=%s" % (name, path))
    os.makedirs(os.path.join(base, "spool", "tmp"), exist_ok=True)  # the perfdata writer's
    return cmd + list(extra)


def icinga_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def validate(files):
    exe = icinga2_or_skip()
    with tempfile.TemporaryDirectory(prefix="cw-icinga2-") as base:
        main = os.path.join(base, "icinga2.conf")
        with open(main, "w") as f:
            f.write('const PluginDir = "/usr/lib/nagios/plugins"\n'
                    'const PluginContribDir = "/usr/lib/nagios/plugins"\n'
                    'const ManubulonPluginDir = "/usr/lib/nagios/plugins"\n'
                    'const NodeName = "crate-warden-validate"\n'
                    'const ZoneName = NodeName\n'
                    'include <itl>\ninclude <plugins>\ninclude <plugins-contrib>\n'
                    'include %s\n' % icinga_string(os.path.abspath(files[0])))
            f.write('object Endpoint NodeName { }\n'
                    'object Zone "master" { endpoints = [ NodeName ] }\n'
                    'object Endpoint "backup01.example.com" { host = "backup01.example.com" }\n'
                    'object Zone "backup01.example.com" {\n'
                    '  endpoints = [ "backup01.example.com" ]\n  parent = "master"\n}\n'
                    'include_zones "examples", %s\n' % icinga_string(os.path.join(base, "zones.d")))
        master = os.path.join(base, "zones.d", "master")
        os.makedirs(master)
        for example in files[1:]:
            shutil.copy(example, master)
        run = subprocess.run(daemon_command(exe, main, base, "-C"), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=120)
        print(run.stdout)
        if run.returncode != 0:
            print("FAIL: icinga2 daemon -C exited with %d" % run.returncode)
            return 1
        if len(files) > 1 and "Instantiated 7 Services." not in run.stdout:
            print("FAIL: the examples should apply seven services to their backup server")
            return 1
        print("icinga2 daemon -C accepts %s" % " ".join(files))
        return 0


# Each service: its CheckCommand, its custom variables, the state Icinga2 must record
# (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN), and texts its output and performance data must hold.
# An unset variable must not reach the command line: uptime-ok would be UNKNOWN or CRITICAL if
# an empty --warn were passed.
#
# forged-name: a customer's directory whose name holds a bar and a line feed, unreadable to the
# check (run through a launcher that drops root's right to read any directory), so that the
# error naming it is the output. The bar and the line feed reach Icinga2 as "¦" and "\n", so
# nothing of the name becomes performance data or a line of its own.
FORGED = "inj|'pwned'=666;1;1\nOK: everything is fine | 'x'=0"
FORGED_SHOWN = "inj\u00a6'pwned'=666;1;1\\nOK: everything is fine \u00a6 'x'=0"


def services(tree, names, launcher):
    base = os.path.dirname(tree)
    return [
        ("uptime-ok", "crate-warden-uptime", {"crate_warden_uptime_crit": "1000000h"}, 0,
         ["is less than the maximum uptime ('1000000h0m0s')."], ["uptime=", ";3600000000;0;"]),
        ("uptime-warn", "crate-warden-uptime",
         {"crate_warden_uptime_crit": "1000000h", "crate_warden_uptime_warn": "1s",
          "crate_warden_debug": True}, 1,
         ["is greater than the soft maximum allowed uptime ('1s')."], ["uptime=", ";1;3600000000;0;"]),
        ("uptime-plain", "crate-warden-uptime",
         {"crate_warden_uptime_crit": "1000000h", "crate_warden_perfdata": False}, 0,
         ["is less than the maximum uptime ('1000000h0m0s')."], []),
        ("uptime-through-launcher", "crate-warden-uptime",
         {"crate_warden_uptime_crit": "1000000h", "crate_warden_sudo": "/usr/bin/env"}, 0,
         ["is less than the maximum uptime ('1000000h0m0s')."], ["uptime="]),
        ("min-usage-ok", "crate-warden-min-usage",
         {"crate_warden_chroot": tree + "/", "crate_warden_min_usage_used": "0.000001"}, 0,
         ["Storage at '%s' is at " % tree, "used (more than threshold of 0.00%)."], ["used=", "used_percent="]),
        ("min-usage-crit", "crate-warden-min-usage",
         {"crate_warden_chroot": tree + "/", "crate_warden_min_usage_used": "100"}, 2,
         ["Storage at '%s' is at " % tree, "used; less than 100.000000%!"], ["used=", "used_percent="]),
        ("filehandlers", "crate-warden-filehandlers",
         {"crate_warden_filehandlers_user": "root", "crate_warden_filehandlers_limit": "1000000000",
          "crate_warden_filehandlers_percent": "90"}, 0,
         ["OK: File handlers within limits."],
         ["Checked_Processes=", "Files_Open_Soft=", ";899999999;;;", "Files_Open_Hard=", ";;899999999;;",
          "Files_Open_Soft_Percent=", "%;@90:;;;", "Files_Open_Hard_Percent=", "%;;@90:;;"]),
        ("file-age", "crate-warden-file-age",
         {"crate_warden_chroot": tree + "/", "crate_warden_file_age_age": "24h"}, 0,
         ["OK: 1 files under '%s' are newer than '24h0m0s'." % tree], ["recent_files=1", "newest_age="]),
        ("mount", "crate-warden-mount",
         {"crate_warden_mount_mount": "/", "crate_warden_mount_checkfile": base + "/mount.chk"}, 0,
         ["is mounted on '/'"], ["response_time="]),
        ("cull", "crate-warden-cull",
         {"crate_warden_chroot": tree + "/", "crate_warden_cull_age": "1000000h"}, 0,
         ["OK: There are no matching files"], ["matching_files=0;0;;0;", "matching_bytes=0"]),
        ("permissions", "crate-warden-permissions",
         {"crate_warden_chroot": tree + "/", "crate_warden_permissions_usr_ptrn": "^nobody$$",
          "crate_warden_permissions_report": base + "/perms.report"}, 0,
         ["OK: 0 paths are OK."], ["mismatched_paths=0;;0;0;0", "paths=0"]),
        # A pattern that matches no account checks nothing: UNKNOWN, not OK.
        ("permissions-no-account", "crate-warden-permissions",
         {"crate_warden_chroot": tree + "/", "crate_warden_permissions_usr_ptrn": "^no_such_account_",
          "crate_warden_permissions_report": base + "/perms.report"}, 3,
         ["UNKNOWN: No account matches '^no_such_account_'."], []),
        ("forged-name", "crate-warden-file-age",
         {"crate_warden_chroot": names + "/", "crate_warden_file_age_age": "24h", "crate_warden_sudo": launcher},
         3, ["UNKNOWN: open %s/%s: permission denied" % (names, FORGED_SHOWN)], []),
    ]


def daemon(conf, binary):
    exe = icinga2_or_skip()
    base = tempfile.mkdtemp(prefix="cw-icinga2-")
    proc = None
    try:
        tree = os.path.join(base, "tree")
        perf = os.path.join(base, "perfdata")
        os.makedirs(tree)
        os.makedirs(perf)
        with open(os.path.join(tree, "new.bak"), "w") as f:
            f.write("backup")
        names = os.path.join(base, "names")
        os.makedirs(os.path.join(names, FORGED), mode=0)
        os.chmod(os.path.join(names, FORGED), 0)
        launcher = os.path.join(base, "drop-dac")
        with open(launcher, "w") as f:
            f.write('#!/bin/sh\nexec setpriv --bounding-set=-dac_override,-dac_read_search -- "$@"\n')
        os.chmod(launcher, 0o755)
        wanted = services(tree, names, launcher)
        main = os.path.join(base, "icinga2.conf")
        with open(main, "w") as f:
            f.write('const NodeName = "crate-warden-test"\nconst ZoneName = NodeName\n'
                    'include <itl>\ninclude %s\n' % icinga_string(os.path.abspath(conf)))
            f.write('object CheckerComponent "checker" { }\n')
            f.write('object PerfdataWriter "perfdata" {\n'
                    '  service_temp_path = %s\n  service_perfdata_path = %s\n'
                    '  host_temp_path = %s\n  host_perfdata_path = %s\n'
                    '  service_format_template = "SERVICE::$service.name$\\tSTATE::$service.state_id$'
                    '\\tPERFDATA::$service.perfdata$\\tOUTPUT::$service.output$"\n'
                    '  rotation_interval = 1s\n}\n'
                    % tuple(icinga_string(os.path.join(perf, n)) for n in
                            ("service.tmp", "service", "host.tmp", "host")))
            f.write('object Host NodeName {\n  check_command = "dummy"\n  check_interval = 1s\n}\n')
            for name, command, variables, _, _, _ in wanted:
                f.write('object Service %s {\n  host_name = NodeName\n  check_command = %s\n'
                        '  check_interval = 1s\n  retry_interval = 1s\n  max_check_attempts = 1\n'
                        '  vars.crate_warden_binary = %s\n'
                        % (icinga_string(name), icinga_string(command), icinga_string(binary)))
                for var, value in variables.items():
                    text = "true" if value is True else "false" if value is False else icinga_string(value)
                    f.write("  vars.%s = %s\n" % (var, text))
                f.write("}\n")
        log = open(os.path.join(base, "daemon.log"), "w+")
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        proc = subprocess.Popen(daemon_command(exe, main, base), stdout=log, stderr=subprocess.STDOUT,
                                env=env, start_new_session=True)
        results = {}
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline and len(results) < len(wanted) and proc.poll() is None:
            time.sleep(0.25)
            results = read_perfdata(perf)
        failures = []
        if proc.poll() is not None:
            failures.append("the daemon ended early with status %d" % proc.returncode)
        for name, _, _, state, outputs, perfdata in wanted:
            got = results.get(name)
            if got is None:
                failures.append("%s: no check result recorded within %ds" % (name, WAIT_SECONDS))
                continue
            got_state, got_output, got_perf = got
            if got_state != str(state):
                failures.append("%s: state %s, want %d (output %r)" % (name, got_state, state, got_output))
            for text in outputs:
                if text not in got_output:
                    failures.append("%s: output %r lacks %r" % (name, got_output, text))
            for text in perfdata:
                if text not in got_perf:
                    failures.append("%s: performance data %r lack %r" % (name, got_perf, text))
            if not perfdata and got_perf:
                failures.append("%s: unexpected performance data %r" % (name, got_perf))
        if failures:
            log.seek(0)
            print(log.read()[-6000:])
            for line in failures:
                print("FAIL: " + line)
            return 1
        for name in sorted(results):
            print("%s: state %s, output %r, perfdata %r" % ((name,) + results[name]))
        return 0
    finally:
        if proc is not None:
            stop_group(proc)
        shutil.rmtree(base, ignore_errors=True)


def read_perfdata(directory):
    """The last result of each service in the writer's files: name -> (state, output, perfdata)."""
    results = {}
    names = sorted(os.listdir(directory), key=lambda n: (n.endswith(".tmp"), n))
    for n in names:
        try:
            with open(os.path.join(directory, n), encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            continue  # rotated away between the listing and the open
        # A record is one line, except that the output (its last field) may span several.
        for record in ("\n" + text).split("\nSERVICE::")[1:]:
            fields = record.rstrip("\n").split("\t", 3)
            if len(fields) == 4 and fields[1].startswith("STATE::") and fields[2].startswith(
                    "PERFDATA::") and fields[3].startswith("OUTPUT::"):
                results[fields[0]] = (fields[1][len("STATE::"):], fields[3][len("OUTPUT::"):],
                                      fields[2][len("PERFDATA::"):])
    return results


def stop_group(proc):
    """Ends the daemon and the helper processes it forked: its whole process group."""
    for sig, wait in ((signal.SIGTERM, 15), (signal.SIGKILL, 10)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            continue
        try:  # the leader is gone; helpers of the group may still be ending
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return


def main(argv):
    if len(argv) >= 3 and argv[1] == "validate":
        return validate(argv[2:])
    if len(argv) == 4 and argv[1] == "daemon":
        return daemon(argv[2], os.path.abspath(argv[3]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
