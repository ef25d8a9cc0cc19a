#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The hardened systemd services: their exposure, and each job still doing its work under them.

  units_test.py security UNIT_DIR JOB...
      `systemd-analyze security --offline=true` of every service: exposure at most 2.0.

  units_test.py run BINARY UNIT_DIR JOB...
      Runs each service's ExecStart under an EMULATION of its unit's restrictions, on a sample
      tree at the unit's own paths. This machine has no systemd to start the units (CI runs
      without one, and booting one in a container needs a root file system downloaded first),
      so the test applies what the unit says itself, read from the unit file:
        - a private mount namespace: ProtectSystem=strict as a recursive read-only / (except
          /dev and /proc), ReadWritePaths=, LogsDirectory= and RuntimeDirectory= writable again,
          ReadOnlyPaths= below them read-only, ProtectHome=yes as empty read-only /home, /root and /run/user,
          PrivateTmp=yes, ProtectKernelTunables= as read-only /proc/sys and /sys, and a new
          /proc mounted with ProtectProc= and ProcSubset=;
        - PrivateNetwork=yes as a private network namespace;
        - UMask=;
        - a seccomp filter (python3-seccomp) with SystemCallFilter='s groups as systemd lists
          them, answering SystemCallErrorNumber=, and the seccomp parts of
          RestrictAddressFamilies=, MemoryDenyWriteExecute=, RestrictSUIDSGID=,
          RestrictNamespaces= and RestrictRealtime=;
        - CapabilityBoundingSet= and NoNewPrivileges= through setpriv.
      The fixture accounts, the sample tree (old, new and immutable backups with wrong owners
      and modes) and the built binary at ExecStart's path live in bind and tmpfs mounts of a
      namespace around the job, which checks the tree after the job: old backups culled,
      owners and modes corrected, the report and summary written, the log file written. Two
      more runs point an option at a path the unit does not let the job write and must fail
      with "read-only file system", so the emulation is shown to be in force. Every service
      has a run of its own.

The services are crate-warden-JOB, one for each JOB: the jobs the build makes a service and a
timer for.

Exit status 77 (skip) with the reason when the machine cannot run a part.
"""
import ctypes
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
MAX_EXPOSURE = 2.0
OK_LINE = "OK: Completed successfully. All defined checks pass.\n"


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def parse_unit(path):
    """The [Unit] and [Service] settings of a unit file: name -> list of values, in order."""
    settings, section = {}, None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            if section in ("[Unit]", "[Service]"):
                key, _, value = line.partition("=")
                settings.setdefault(key, []).append(value)
    return settings


def one(settings, key, default=""):
    return settings.get(key, [default])[-1]


def words(settings, key):
    return [w for v in settings.get(key, []) for w in v.split()]


# --- security --------------------------------------------------------------------------------

def security(unit_dir, services):
    if not shutil.which("systemd-analyze"):
        skip("systemd-analyze is not installed")
    bad = []
    for name in services:
        unit = os.path.join(unit_dir, name + ".service")
        r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit],
                           capture_output=True, text=True, timeout=120)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
        if not m:
            fail(f"no exposure for {name}: {r.stdout}{r.stderr}")
        exposure = float(m.group(1))
        print(f"{name}.service: exposure {exposure}")
        if exposure > MAX_EXPOSURE:
            bad.append(f"{name} {exposure} > {MAX_EXPOSURE}")
    if bad:
        fail("; ".join(bad))
    print("PASS")


# --- run under an emulation of the unit --------------------------------------------------------

libc = ctypes.CDLL(None, use_errno=True)
SYS_MOUNT_SETATTR = 442
AT_FDCWD = -100
AT_RECURSIVE = 0x8000
MOUNT_ATTR_RDONLY = 0x1


class MountAttr(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64),
                ("propagation", ctypes.c_uint64), ("userns_fd", ctypes.c_uint64)]


def set_read_only(path, read_only):
    attr = MountAttr(MOUNT_ATTR_RDONLY if read_only else 0, 0 if read_only else MOUNT_ATTR_RDONLY, 0, 0)
    if libc.syscall(SYS_MOUNT_SETATTR, AT_FDCWD, path.encode(), AT_RECURSIVE, ctypes.byref(attr),
                    ctypes.sizeof(attr)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"mount_setattr {path}: {os.strerror(e)}")


MS_RDONLY, MS_BIND, MS_REC, MS_PRIVATE = 0x1, 0x1000, 0x4000, 0x40000


def mount(source, target, fstype=None, flags=0, data=None):
    """mount(2) itself: a mount program per call costs more than the job under load."""
    if libc.mount(source.encode(), target.encode(), fstype.encode() if fstype else None,
                  ctypes.c_ulong(flags), data.encode() if data else None) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"mount {source} on {target}: {os.strerror(e)}")


def tmpfs(target, options, flags=0):
    mount("tmpfs", target, "tmpfs", flags, options)


def bind_self(path):
    mount(path, path, None, MS_BIND)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def seccomp_filter(settings):
    """The seccomp side of the unit, as systemd builds it, with python3-seccomp."""
    import seccomp  # noqa: E402 (only this part needs it)

    errno_name = one(settings, "SystemCallErrorNumber", "")
    deny = seccomp.ERRNO(getattr(errno, errno_name)) if errno_name else seccomp.KILL_PROCESS
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)

    def rule(action, name, *args):
        try:
            f.add_rule(action, name, *args)
        except (RuntimeError, ValueError, OSError):
            pass  # a call this architecture or libseccomp does not know

    groups = words(settings, "SystemCallFilter")
    if groups and groups[0].startswith("~"):
        groups[0] = groups[0][1:]
        names = set()
        out = subprocess.run(["systemd-analyze", "syscall-filter"] + groups, capture_output=True,
                             text=True, check=True).stdout
        for line in out.splitlines():
            line = line.strip()
            if line and not line.startswith(("#", "@")):
                names.add(line)
        for name in sorted(names):
            rule(deny, name)
    eperm = seccomp.ERRNO(errno.EPERM)
    families = words(settings, "RestrictAddressFamilies")
    if families == ["AF_UNIX"]:
        rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.NE, 1))
    if one(settings, "MemoryDenyWriteExecute") == "yes":
        wx = 0x2 | 0x4  # PROT_WRITE | PROT_EXEC
        rule(eperm, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, wx, wx))
        rule(eperm, "mprotect", seccomp.Arg(2, seccomp.MASKED_EQ, 0x4, 0x4))
        rule(eperm, "pkey_mprotect", seccomp.Arg(2, seccomp.MASKED_EQ, 0x4, 0x4))
    if one(settings, "RestrictSUIDSGID") == "yes":
        for name, arg in (("chmod", 1), ("fchmod", 1), ("fchmodat", 2)):
            rule(eperm, name, seccomp.Arg(arg, seccomp.MASKED_EQ, 0o4000, 0o4000))
            rule(eperm, name, seccomp.Arg(arg, seccomp.MASKED_EQ, 0o2000, 0o2000))
    if one(settings, "RestrictNamespaces") == "yes":
        rule(eperm, "unshare")
        rule(eperm, "setns")
    if one(settings, "RestrictRealtime") == "yes":
        for policy in (1, 2, 6):  # SCHED_FIFO, SCHED_RR, SCHED_DEADLINE
            rule(eperm, "sched_setscheduler", seccomp.Arg(1, seccomp.MASKED_EQ, 0xff, policy))
    return f


def job(settings, argv, env):
    """In the job's fresh mount and network namespaces (set up by the caller): the rest of the
    unit's restrictions, then ExecStart. Does not return."""
    syscalls = seccomp_filter(settings)
    logs = ["/var/log/" + d for d in words(settings, "LogsDirectory")]
    for d in logs:
        os.makedirs(d, mode=int(one(settings, "LogsDirectoryMode", "0755"), 8), exist_ok=True)
    runtime = ["/run/" + d for d in words(settings, "RuntimeDirectory")]
    for d in runtime:
        os.makedirs(d, mode=int(one(settings, "RuntimeDirectoryMode", "0755"), 8), exist_ok=True)
    # A path with "-" may be missing; the others must exist, or systemd would not start the job.
    rw = [p.lstrip("-") for p in words(settings, "ReadWritePaths")
          if not p.startswith("-") or os.path.exists(p[1:])] + logs + runtime
    ro = [p.lstrip("-") for p in words(settings, "ReadOnlyPaths")
          if not p.startswith("-") or os.path.exists(p[1:])]
    for p in rw + ro:
        bind_self(p)
    if one(settings, "PrivateTmp") == "yes":
        for d in ("/tmp", "/var/tmp"):
            tmpfs(d, "mode=1777")
    if one(settings, "ProtectHome") == "yes":
        for d in ("/home", "/root", "/run/user"):
            if os.path.isdir(d):
                tmpfs(d, "mode=0", MS_RDONLY)
    proc_options = []
    if one(settings, "ProtectProc") in ("invisible", "noaccess", "ptraceable"):
        proc_options.append("hidepid=" + one(settings, "ProtectProc"))
    if one(settings, "ProcSubset") == "pid":
        proc_options.append("subset=pid")
    mount("proc", "/proc", "proc", 0, ",".join(proc_options) or None)
    if one(settings, "ProtectSystem") == "strict":
        set_read_only("/", True)
        for api in ("/dev", "/proc"):
            set_read_only(api, False)
        if one(settings, "ProtectKernelTunables") == "yes" and os.path.isdir("/proc/sys"):
            bind_self("/proc/sys")
            set_read_only("/proc/sys", True)
    # Deeper paths last, so a read-only path below a writable one stays read-only.
    for path, read_only in sorted([(p, False) for p in rw] + [(p, True) for p in ro],
                                  key=lambda e: e[0].count("/")):
        set_read_only(path, read_only)
    os.umask(int(one(settings, "UMask", "0022"), 8))
    caps = ",".join(["-all"] + ["+" + c.lower().removeprefix("cap_")
                                for c in words(settings, "CapabilityBoundingSet")])
    wrapper = ["setpriv", "--bounding-set", caps, "--inh-caps", "-all"]
    if one(settings, "NoNewPrivileges") == "yes":
        wrapper.append("--no-new-privs")
    setpriv = shutil.which("setpriv")
    syscalls.load()
    os.execve(setpriv, wrapper + ["--"] + argv, env)


def account_files(root):
    """One customer account, cust_sqlbackup (uid 4000, group 4001), beside root."""
    passwd = ("root:x:0:0:root:/root:/bin/sh\n"
              "cust_sqlbackup:x:4000:4001:cust:/home/cust_sqlbackup:/bin/sh\n")
    group = "root:x:0:\ncust_g:x:4001:\n"
    shadow = "root:*:19000:0:99999:7:::\ncust_sqlbackup:!:19000:0:99999:7:::\n"
    nsswitch = ""
    if os.path.exists("/etc/nsswitch.conf"):
        for line in open("/etc/nsswitch.conf"):
            if not re.match(r"(passwd|group|shadow|gshadow):", line):
                nsswitch += line
    nsswitch += "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n"
    for name, text in (("passwd", passwd), ("group", group), ("shadow", shadow),
                       ("nsswitch.conf", nsswitch)):
        write(os.path.join(root, name), text, 0o600 if name == "shadow" else 0o644)


def old(path, days):
    t = time.time() - days * 86400
    os.utime(path, (t, t), follow_symlinks=False)


def sample_tree(chroot):
    """Backups of cust_sqlbackup under the chroot root and its home: old and new ones, an old
    immutable one, with owners and modes the permissions job must correct."""
    homes = [chroot + "/home/cust_sqlbackup", "/home/cust_sqlbackup"]
    for home in homes:
        os.makedirs(home + "/db", exist_ok=True)
        for name, days in (("old.bak", 60), ("frozen.bak", 60), ("new.bak", 1), ("notes.txt", 60)):
            path = f"{home}/db/{name}"
            write(path, "backup\n", 0o644)
            old(path, days)
    subprocess.run(["chattr", "+i", chroot + "/home/cust_sqlbackup/db/frozen.bak"], check=True)


def mode_owner(path):
    st = os.lstat(path)
    return f"{st.st_uid}:{st.st_gid} {st.st_mode & 0o7777:o}"


class Case:
    """One job run: the unit, extra environment, and what must hold afterwards."""

    def __init__(self, unit, env, check, must_fail_with=None):
        self.unit, self.env, self.check, self.must_fail_with = unit, env, check, must_fail_with


def check_cull(chroot, out):
    db = chroot + "/home/cust_sqlbackup/db"
    gone = [n for n in ("old.bak", "frozen.bak") if os.path.exists(f"{db}/{n}")]
    kept = [n for n in ("new.bak", "notes.txt") if not os.path.exists(f"{db}/{n}")]
    return [f"not culled: {gone}"] * bool(gone) + [f"culled wrongly: {kept}"] * bool(kept)


def check_permissions(chroot, out):
    problems = []
    for home in (chroot + "/home/cust_sqlbackup", "/home/cust_sqlbackup"):
        for name, want in (("old.bak", "4000:4001 660"), ("new.bak", "4000:4001 660"),
                           ("notes.txt", "0:0 644")):
            got = mode_owner(f"{home}/db/{name}")
            if got != want:
                problems.append(f"{home}/db/{name}: {got}, want {want}")
    if not os.path.isfile("/root/mismatched.report"):
        problems.append("no report at /root/mismatched.report")
    return problems


def check_summary(chroot, out):
    stats = os.path.join(os.path.dirname(chroot), "stats.txt")
    if not os.path.isfile(stats):
        return [f"no summary at {stats}"]
    text = open(stats).read()
    return [] if text and text in out else [f"stdout does not carry {stats}: {out!r}"]


CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000


def unshare(flags):
    if libc.unshare(flags) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"unshare: {os.strerror(e)}")
    mount("none", "/", None, MS_REC | MS_PRIVATE)


def run_case(binary, unit_dir, case, workdir):
    """Forks a child with its own mount namespace holding the fixtures (accounts, the sample
    tree at the unit's path, homes, logs); it forks the job, which takes its own mount and
    network namespaces and the unit's restrictions before it execs ExecStart, and then checks
    the tree the job left. Returns a list of problems."""
    settings = parse_unit(os.path.join(unit_dir, case.unit + ".service"))
    command = one(settings, "ExecStart").split()
    chroot = words(settings, "RequiresMountsFor")[0]
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TZ": "UTC", "HOME": "/root",
           "CRTWDN_CHROOT": chroot + "/"}
    env.update(case.env)
    argv = command
    out_path, err_path, result_path = (os.path.join(workdir, n) for n in ("out", "err", "result"))
    pid = os.fork()
    if pid == 0:
        try:
            unshare(CLONE_NEWNS)
            fixtures = os.path.join(workdir, "etc")
            account_files(fixtures)
            for name in ("passwd", "group", "shadow", "nsswitch.conf"):
                mount(os.path.join(fixtures, name), "/etc/" + name, None, MS_BIND)
            # The built binary at the unit's ExecStart path, on a tmpfs of this namespace: the
            # job sees what the unit lets it see, wherever the build tree is. Copied before the
            # fixtures cover /home and /root, where a checkout often lies.
            bin_dir = os.path.dirname(command[0])
            tmpfs(bin_dir, "mode=0755,size=512m")
            shutil.copy2(binary, command[0])
            top = "/" + chroot.strip("/").split("/")[0]
            for d in (top, "/home", "/root", "/var/log"):
                tmpfs(d, "mode=0755,size=16m")
            os.makedirs(chroot)
            sample_tree(chroot)
            job_pid = os.fork()
            if job_pid == 0:
                try:
                    outfd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                    errfd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                    os.dup2(outfd, 1)
                    os.dup2(errfd, 2)
                    unshare(CLONE_NEWNS | CLONE_NEWNET)
                    job(settings, argv, env)
                except BaseException as e:  # noqa: BLE001
                    os.write(2, f"setup of the job: {e}\n".encode())
                    os._exit(125)
            _, status = os.waitpid(job_pid, 0)
            code = os.waitstatus_to_exitcode(status)
            out = open(out_path).read()
            problems = case.check(chroot, out) if (case.check and code == 0) else []
            log = "/var/log/cratewarden/cratewarden.log"
            log_text = open(log).read() if os.path.exists(log) else ""
            with open(result_path, "w") as f:
                f.write(f"{code}\n" + "".join(p + "\n" for p in problems) + "--- log\n" + log_text)
            os._exit(0)
        except BaseException as e:  # noqa: BLE001
            with open(result_path, "w") as f:
                f.write(f"125\nfixture setup failed: {e}\n--- log\n")
            os._exit(0)
    os.waitpid(pid, 0)
    result, _, log = open(result_path).read().partition("--- log\n")
    code_text, *problems = result.splitlines()
    code = int(code_text)
    out = open(out_path).read() if os.path.exists(out_path) else ""
    err = open(err_path).read() if os.path.exists(err_path) else ""
    print(f"--- {case.unit} {case.env}: exit {code}\n{out}{err}", end="")
    if code == 125:
        return [f"{case.unit}: {' '.join(problems)} {err}"]
    if case.must_fail_with:
        if code == 0 or case.must_fail_with not in out + err + log:
            return [f"{case.unit} with {case.env}: want a failure with {case.must_fail_with!r}"]
        return []
    if code != 0 or not out.endswith(OK_LINE):
        problems.append(f"{case.unit}: exit {code}, stdout {out!r}; log:\n{log}")
    # Without the journal and syslog (as in CI) the job logs to its LogsDirectory=.
    no_socket = not any(os.path.exists(p) for p in ("/run/systemd/journal/socket", "/dev/log"))
    if no_socket and "Cratewarden" not in log:
        problems.append(f"{case.unit}: nothing in /var/log/cratewarden/cratewarden.log")
    # The job's lease on its tree (a lock file in its RuntimeDirectory=) was taken.
    if "without a lease" in log:
        problems.append(f"{case.unit}: ran without its lease; log:\n{log}")
    return [f"{case.unit}: {p}" if not p.startswith(case.unit) else p for p in problems]


def run(binary, unit_dir, services):
    if os.geteuid() != 0:
        skip("needs root for mount and network namespaces")
    for tool in ("setpriv", "mount", "chattr", "systemd-analyze"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")
    try:
        import seccomp  # noqa: F401
    except ImportError:
        # The module is Debian's: another interpreter first on PATH (pyenv) does not have it.
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
            os.execv(system, [system] + sys.argv)
        skip("python3-seccomp is not installed (scripts/install-deps installs it)")
    print("Emulation of the units' restrictions (no systemd on this machine runs them): "
          "namespaces, read-only mounts, seccomp and setpriv, as the unit files say.")
    # The sample tree is mounted at the units' own path; its top directory is made for the
    # test when the machine has none, and removed afterwards.
    top = "/" + words(parse_unit(os.path.join(unit_dir, services[0] + ".service")),
                      "RequiresMountsFor")[0].strip("/").split("/")[0]
    bin_dir = os.path.dirname(one(parse_unit(os.path.join(unit_dir, services[0] + ".service")),
                                  "ExecStart").split()[0])
    if not os.path.isdir(bin_dir):
        skip(f"{bin_dir}, the directory of the units' ExecStart, does not exist to mount the binary on")
    made_top = not os.path.exists(top)
    if made_top:
        os.mkdir(top, 0o755)
    try:
        problems = run_cases(binary, unit_dir, services)
    finally:
        if made_top:
            os.rmdir(top)
    if problems:
        fail("\n  ".join([""] + problems))
    print("PASS")


def run_cases(binary, unit_dir, services):
    cases = [
        Case("crate-warden-cull", {"CRTWDN_CULL_AGE": "720h"}, check_cull),
        Case("crate-warden-permissions", {"CRTWDN_PRMCK_RPRT": "/root/mismatched.report"},
             check_permissions),
        Case("crate-warden-summary-report", {}, check_summary),
        # Paths the units do not let the job write: the restrictions are in force.
        Case("crate-warden-cull", {"CRTWDN_CULL_AGE": "720h", "CRTWDN_CULL_SUMRPRT": "/srv/reports/"},
             None, must_fail_with="read-only file system"),
        Case("crate-warden-summary-report",
             {"CRTWDN_SUM_FILE": "/data/brindlecove/chroot/stats.txt"}, None,
             must_fail_with="read-only file system"),
    ]
    problems = [f"{name} has no run here" for name in services
                if name not in {case.unit for case in cases if case.check}]
    for case in cases:
        with tempfile.TemporaryDirectory(prefix="cw_units_") as workdir:
            problems += run_case(binary, unit_dir, case, workdir)
    return problems


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "security":
        security(sys.argv[2], [f"crate-warden-{job}" for job in sys.argv[3:]])
    elif len(sys.argv) >= 5 and sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3], [f"crate-warden-{job}" for job in sys.argv[4:]])
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
