#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""sudoers_test.py CONF SERVICES NAGIOS SUDOERS BINARY: the example sudoers file SUDOERS allows exactly
the command lines that the monitoring definitions run through sudo, as the nagios user.

- The Icinga2 command lines: a real Icinga2 daemon runs the example services (SERVICES) with the
  CheckCommands of CONF, every variable the example leaves unset at its default, and
  crate_warden_sudo set as the example's comment says; a recorder stands in for sudo and keeps
  each command line as Icinga2 wrote it. For the daemon to run the checks itself, the copy it
  loads drops command_endpoint (the agent) and checks every second; nothing else is changed.
- The NRPE command lines: the command[...] lines that NAGIOS shows, behind their sudo.

In a private mount namespace (unshare --mount) SUDOERS is the whole of /etc/sudoers and the built
tool stands at /usr/sbin/crate_warden; there `sudo -l -U nagios LINE` must accept every line,
and refuse each with one more option, and cull and permissions without --check. `visudo -c`
must accept the file.

Needs root, icinga2, sudo, visudo and unshare; exits with 77, the skip status, without them.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import icinga2_test  # noqa: E402  (daemon set-up shared with the daemon test)

SKIP = 77
WAIT_SECONDS = 60
EXPECTED_SERVICES = 7


def require(tool):
    path = shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin")
    if path is None:
        print("SKIP: %s is not installed" % tool)
        sys.exit(SKIP)
    return path


def icinga2_lines(conf, services):
    """The command lines (argument lists behind sudo) that Icinga2 runs for the example."""
    exe = icinga2_test.icinga2_or_skip()
    base = tempfile.mkdtemp(prefix="cw-sudoers-")
    proc = None
    try:
        records = os.path.join(base, "records")
        os.makedirs(records)
        recorder = os.path.join(base, "sudo")
        with open(recorder, "w") as f:
            f.write("#!/usr/bin/env python3\nimport json, os, sys\n"
                    "with open(os.path.join(%r, '%%d.json' %% os.getpid()), 'w') as f:\n"
                    "    json.dump(sys.argv[1:], f)\n"
                    "print('OK: recorded')\n" % records)
        os.chmod(recorder, 0o755)
        with open(services) as f:
            text = f.read()
        text, n = re.subn(r'^(\s*)// (vars\.crate_warden_sudo = )"/usr/bin/sudo"$',
                          lambda m: m.group(1) + m.group(2) + icinga2_test.icinga_string(recorder),
                          text, flags=re.M)
        if n != 1:
            print("FAIL: the example no longer shows the commented vars.crate_warden_sudo line")
            return None
        text = re.sub(r"^\s*command_endpoint = .*$", "", text, flags=re.M)
        text = re.sub(r"^(\s*check_interval = ).*$", r"\g<1>1s", text, flags=re.M)
        example = os.path.join(base, "services.conf")
        with open(example, "w") as f:
            f.write(text)
        main = os.path.join(base, "icinga2.conf")
        with open(main, "w") as f:
            f.write('const PluginDir = "/usr/lib/nagios/plugins"\n'
                    'const NodeName = "crate-warden-sudoers"\nconst ZoneName = NodeName\n'
                    'include <itl>\ninclude <plugins>\n'
                    'include %s\ninclude %s\n'
                    'object CheckerComponent "checker" { }\n'
                    % (icinga2_test.icinga_string(os.path.abspath(conf)), icinga2_test.icinga_string(example)))
        log = open(os.path.join(base, "daemon.log"), "w+")
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        proc = subprocess.Popen(icinga2_test.daemon_command(exe, main, base), stdout=log,
                                stderr=subprocess.STDOUT, env=env, start_new_session=True)
        lines = set()
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline and len(lines) < EXPECTED_SERVICES and proc.poll() is None:
            time.sleep(0.25)
            for name in os.listdir(records):
                try:
                    with open(os.path.join(records, name)) as f:
                        lines.add(tuple(json.load(f)))
                except (OSError, ValueError):
                    continue  # still being written
        if len(lines) != EXPECTED_SERVICES:
            log.seek(0)
            print(log.read()[-6000:])
            print("FAIL: Icinga2 ran %d distinct command lines through sudo, want %d"
                  % (len(lines), EXPECTED_SERVICES))
            return None
        return sorted(list(line) for line in lines)
    finally:
        if proc is not None:
            icinga2_test.stop_group(proc)
        shutil.rmtree(base, ignore_errors=True)


def nrpe_lines(nagios):
    """The NRPE command lines of the Nagios definitions' comment, behind their sudo."""
    with open(nagios) as f:
        text = f.read()
    lines = []
    for m in re.finditer(r"^#\s+command\[[^\]]+\]=(.*)$", text, re.M):
        words = m.group(1).split()
        if words[:1] != ["/usr/bin/sudo"]:
            print("FAIL: the NRPE line %r does not run the tool through /usr/bin/sudo" % m.group(1))
            return None
        lines.append(words[1:])
    if not lines:
        print("FAIL: no NRPE command lines in %s" % nagios)
        return None
    return lines


def refused_variants(lines):
    """Lines that must be refused: each with one more option, and the two operations that act
    as root without --check."""
    variants = [line + ["--debug"] for line in lines]
    for line in lines:
        if "--check" in line:
            variants.append([w for w in line if w != "--check"])
    return variants


def inside(work, sudoers, binary, allowed, refused):
    """Runs in the private mount namespace, with work a directory of its own: prints the
    verdict of sudo -l on every line."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", work], check=True)
    shutil.copy(sudoers, os.path.join(work, "sudoers"))
    os.chmod(os.path.join(work, "sudoers"), 0o440)
    subprocess.run(["mount", "--bind", os.path.join(work, "sudoers"), "/etc/sudoers"], check=True)
    with open("/etc/passwd") as f:
        passwd = f.read()
    if not re.search(r"^nagios:", passwd, re.M):
        with open(os.path.join(work, "passwd"), "w") as f:
            f.write(passwd + "nagios:x:64999:64999::/nonexistent:/usr/sbin/nologin\n")
        subprocess.run(["mount", "--bind", os.path.join(work, "passwd"), "/etc/passwd"], check=True)
    # sudo wants the command to exist; of /usr/sbin, nothing else is needed here.
    target = "/usr/sbin/crate_warden"
    if os.path.exists(target):
        subprocess.run(["mount", "--bind", binary, target], check=True)
    else:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/usr/sbin"], check=True)
        shutil.copy(binary, target)
    verdicts = []
    for line in allowed + refused:
        run = subprocess.run(["sudo", "-n", "-l", "-U", "nagios"] + line, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        verdicts.append((line, run.returncode, run.stdout))
    print(json.dumps(verdicts))


def main(argv):
    if len(argv) == 7 and argv[1] == "--inside":
        inside(argv[2], argv[3], argv[4], json.loads(argv[5]), json.loads(argv[6]))
        return 0
    if len(argv) != 6:
        print(__doc__)
        return 2
    conf, services, nagios, sudoers, binary = argv[1:]
    if os.geteuid() != 0:
        print("SKIP: the namespace and sudo -l -U need root")
        return SKIP
    for tool in ("sudo", "visudo", "unshare"):
        require(tool)

    failures = []
    check = subprocess.run(["visudo", "-c", "-f", sudoers], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    if check.returncode != 0:
        failures.append("visudo -c refuses %s: %s" % (sudoers, check.stdout.strip()))

    icinga = icinga2_lines(conf, services)
    nrpe = nrpe_lines(nagios)
    if icinga is None or nrpe is None:
        return 1
    allowed = icinga + nrpe
    refused = refused_variants(allowed)
    with tempfile.TemporaryDirectory(prefix="cw-sudoers-ns-") as work:
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", sys.executable,
                              os.path.abspath(__file__), "--inside", work, os.path.abspath(sudoers),
                              os.path.abspath(binary), json.dumps(allowed), json.dumps(refused)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if run.returncode != 0:
        print(run.stderr)
        print("FAIL: the namespace run ended with status %d" % run.returncode)
        return 1
    verdicts = json.loads(run.stdout)
    for line, status, out in verdicts[:len(allowed)]:
        if status != 0:
            failures.append("sudo refuses a line the definitions run (status %d): %s\n%s"
                            % (status, " ".join(line), out.strip()))
    for line, status, out in verdicts[len(allowed):]:
        if status == 0:
            failures.append("sudo allows a line the definitions never run: %s" % " ".join(line))
    for line in failures:
        print("FAIL: " + line)
    if failures:
        return 1
    for line in allowed:
        print("allowed: " + " ".join(line))
    print("%s allows the %d command lines of the definitions and refuses %d others"
          % (sudoers, len(allowed), len(refused)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
