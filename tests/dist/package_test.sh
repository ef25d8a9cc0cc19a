#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages that scripts/package built, installed for real.
#
#   package_test.sh upgrade PACKAGE_DIR JOB...
#     Installs, upgrades, removes and purges crate-warden with dpkg, maintainer scripts and all,
#     in a throw-away root: an overlay over this machine's root file system (so dpkg, debhelper's
#     helpers and systemctl are the machine's own) in a private mount namespace, with a dpkg
#     database of its own and /run/systemd/system present, so the scripts act as on a host that
#     runs systemd. No systemd runs here, so systemctl is replaced by a recorder that logs every
#     call and hands enable, disable and is-enabled (which work offline) to the real one. The
#     upgrade goes to the same package repacked with a higher version. Shown: the timers stay
#     disabled on first install; an enabled timer stays enabled through the upgrade, which
#     reloads systemd and try-restarts the timers without stopping anything first; remove stops
#     the timers; purge takes the log directory and the enablement links away. The monitoring
#     definitions install on their own, without the tool. The timers are those of the JOBs, the
#     jobs that the build makes a service and a timer for.
#
#   package_test.sh logrotate LOGROTATE_FILE
#     logrotate -d accepts the shipped rule; forced rotations in a private mount namespace keep
#     the log's lines, start a new file with mode 0600, and compress all but the newest old file.
#
# Exit status 77 (skip) with the reason when the machine cannot run a part.
set -euo pipefail

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "=== $*"; }

need_root_ns() {
  [[ $(id -u) -eq 0 ]] || skip "needs root for a private mount namespace"
  unshare --mount true 2>/dev/null || skip "cannot create a mount namespace here"
}

# --- upgrade -------------------------------------------------------------------------------------

upgrade() {
  local dir=$1 timers
  shift
  # In the order of the package's own list: debian/rules sorts the installed timers.
  timers=$(printf 'crate-warden-%s.timer\n' "$@" | LC_ALL=C sort | paste -sd' ')
  [[ -n $timers ]] || fail "no timer jobs given"
  need_root_ns
  for tool in dpkg dpkg-deb deb-systemd-helper deb-systemd-invoke systemctl chroot; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  local deb icinga
  deb=$(ls "$dir"/crate-warden_*.deb 2>/dev/null | head -n1 || true)
  icinga=$(ls "$dir"/crate-warden-icinga2_*_all.deb 2>/dev/null | head -n1 || true)
  [[ -n $deb && -n $icinga ]] || skip "no packages in $dir: scripts/package builds them (scripts/test does before the suite)"

  work=$(mktemp -d /var/tmp/cw_pkg.XXXXXX)
  trap 'rm -rf "$work"' EXIT

  # The upgrade: the same package with a higher version.
  local version
  version=$(dpkg-deb -f "$deb" Version)
  dpkg-deb -R "$deb" "$work/next"
  sed -i "s/^Version: .*/Version: ${version}+upgrade1/" "$work/next/DEBIAN/control"
  dpkg-deb --root-owner-group -Zgzip -b "$work/next" "$work/next.deb" >/dev/null
  cp "$deb" "$work/first.deb"
  cp "$icinga" "$work/icinga2.deb"

  unshare --mount --propagation private -- "$0" _in_overlay "$work" "$version" "$timers"
}

# Runs in the private mount namespace: builds the root, runs the chroot part, and checks.
in_overlay() {
  local work=$1 version=$2 timers=$3 root=$1/layers/root
  # The upper layer on a tmpfs: overlayfs refuses one inside its lower layer.
  mkdir "$work/layers"
  mount -t tmpfs -o size=512m tmpfs "$work/layers"
  mkdir "$work/layers/upper" "$work/layers/work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$root" ||
    skip "overlayfs over / is not available here"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  mkdir -p "$root/run/systemd/system" "$root/run/lock"
  mkdir -p "$root/debs"
  cp "$work"/first.deb "$work"/next.deb "$work"/icinga2.deb "$root/debs/"

  # Nothing of ours from this machine: the root starts without the packages' files.
  rm -rf "$root"/etc/default/crate-warden "$root"/etc/logrotate.d/crate-warden \
    "$root"/var/log/cratewarden "$root"/usr/share/icinga2/include/plugins-contrib.d/crate-warden.conf \
    "$root"/etc/prometheus/crate-warden-thresholds.rules.yml "$root"/usr/share/crate-warden
  find "$root/etc/systemd" "$root/lib/systemd/system" "$root/var/lib/systemd" \
    -name 'crate-warden*' -exec rm -rf {} + 2>/dev/null || true

  # A container image's policy-rc.d forbids every start (status 101); a server has none.
  rm -f "$root/usr/sbin/policy-rc.d"

  # systemctl records its calls; what works without a running manager goes to the real one.
  mv "$root/usr/bin/systemctl" "$root/usr/bin/systemctl.real"
  cat >"$root/usr/bin/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >>/var/log/systemctl.calls
for word in "$@"; do
  case $word in
    enable|disable|is-enabled) exec /usr/bin/systemctl.real --root=/ "$@" ;;
  esac
done
exit 0
EOF
  chmod 755 "$root/usr/bin/systemctl"

  # A dpkg database of its own: this machine's packages are there in the files, not in it.
  local admin=/var/lib/cw-dpkg
  mkdir -p "$root$admin/info" "$root$admin/updates" "$root$admin/triggers"
  : >"$root$admin/status"
  : >"$root$admin/available"

  chroot "$root" /bin/bash -s "$admin" "$version" "$timers" <<'EOF'
set -euo pipefail
admin=$1 version=$2 timers=$3
dpkg() { command dpkg --admindir="$admin" --force-depends --force-confnew "$@"; }
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "=== $*"; }
calls() { cat /var/log/systemctl.calls 2>/dev/null || true; : >/var/log/systemctl.calls; }
link=/etc/systemd/system/timers.target.wants/crate-warden-cull.timer

step "crate-warden-icinga2 alone"
dpkg -i /debs/icinga2.deb >/dev/null
[ -f /usr/share/icinga2/include/plugins-contrib.d/crate-warden.conf ] || fail "no CheckCommands for include <plugins-contrib>"
[ ! -e /usr/sbin/crate_warden ] || fail "the monitoring definitions brought the tool"
dpkg -L crate-warden-icinga2 | grep -q '/usr/share/doc/crate-warden-icinga2/examples/crate-warden-nagios.cfg' ||
  fail "no Nagios example"

step "first install"
dpkg -i /debs/first.deb >/dev/null
c=$(calls); echo "$c"
for t in $timers; do
  state=$(systemctl.real --root=/ is-enabled "$t" || true)
  [ "$state" = disabled ] || fail "$t is $state after the first install, want disabled"
done
case $c in *start*|*stop*|*enable*) fail "the first install started, stopped or enabled a unit" ;; esac
[ -f /etc/logrotate.d/crate-warden ] || fail "no /etc/logrotate.d/crate-warden"
grep -q '^ReadWritePaths=' /lib/systemd/system/crate-warden-cull.service || fail "units without ReadWritePaths="
# The Prometheus rules at the paths the README's rule_files lines name, the runbook their
# runbook_url point at (uncompressed), the thresholds a conffile.
rules=/usr/share/crate-warden/prometheus/crate-warden.rules.yml
thresholds=/etc/prometheus/crate-warden-thresholds.rules.yml
runbook=/usr/share/doc/crate-warden/prometheus-runbook.md
for f in "$rules" "$thresholds" "$runbook"; do [ -f "$f" ] || fail "no $f"; done
grep -q "file://$runbook#" "$rules" || fail "the rules point elsewhere than $runbook"
grep -qx "$thresholds" "$admin/info/crate-warden.conffiles" || fail "$thresholds is no conffile"
if command -v promtool >/dev/null; then
  promtool check rules "$rules" "$thresholds" >/dev/null || fail "promtool check rules failed on the installed rules"
fi
sed -i 's/vector(0.9)/vector(0.8)/' "$thresholds"

step "the administrator enables the cull timer; a run logs to the file"
systemctl.real --root=/ enable crate-warden-cull.timer 2>&1
[ -L "$link" ] || fail "systemctl enable made no link"
mkdir -p /var/log/cratewarden
echo "a line" >/var/log/cratewarden/cratewarden.log
calls >/dev/null

step "upgrade to ${version}+upgrade1"
dpkg -i /debs/next.deb >/dev/null
c=$(calls); echo "$c"
[ "$(dpkg-query --admindir="$admin" -W -f='${Version}' crate-warden)" = "${version}+upgrade1" ] || fail "not upgraded"
[ "$(systemctl.real --root=/ is-enabled crate-warden-cull.timer)" = enabled ] || fail "the cull timer is no longer enabled"
[ -L "$link" ] || fail "the upgrade removed the timer's link"
grep -q 'vector(0.8)' "$thresholds" || fail "the upgrade lost the administrator's threshold"
[ "$(systemctl.real --root=/ is-enabled crate-warden-permissions.timer || true)" = disabled ] ||
  fail "the upgrade enabled a timer the administrator did not"
printf '%s\n' "$c" | grep -qx 'systemctl --system daemon-reload' || fail "no daemon-reload on upgrade"
printf '%s\n' "$c" | grep -qx "systemctl try-restart $timers" || fail "the timers were not try-restarted"
case $c in *" stop "*) fail "the upgrade stopped a unit" ;; esac
case $c in *" start "*|*" restart crate"*) fail "the upgrade started a unit that was not running" ;; esac

step "remove"
dpkg -r crate-warden >/dev/null
c=$(calls); echo "$c"
printf '%s\n' "$c" | grep -qx "systemctl stop $timers" || fail "remove did not stop the timers"
[ -f /var/log/cratewarden/cratewarden.log ] || fail "remove took the log away (only purge should)"

step "purge"
dpkg -P crate-warden >/dev/null
c=$(calls); echo "$c"
[ ! -e /var/log/cratewarden ] || fail "purge left /var/log/cratewarden"
[ ! -e /etc/logrotate.d/crate-warden ] || fail "purge left /etc/logrotate.d/crate-warden"
[ ! -L "$link" ] || fail "purge left the timer's enablement link"
[ -f /usr/share/icinga2/include/plugins-contrib.d/crate-warden.conf ] || fail "purging the tool took the definitions"
echo PASS
EOF
}

# --- logrotate -----------------------------------------------------------------------------------

logrotate_rule() {
  local rule=$1
  command -v logrotate >/dev/null || skip "logrotate is not installed (scripts/install-deps installs it)"
  need_root_ns
  work=$(mktemp -d /var/tmp/cw_logrotate.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  cp "$rule" "$work/rule"
  unshare --mount --propagation private -- "$0" _logrotate_in_ns "$work"
}

logrotate_in_ns() {
  local work=$1 dir=/var/log/cratewarden
  mount -t tmpfs -o mode=0755 tmpfs /var/log
  mkdir -m 0750 "$dir"

  step "logrotate -d"
  printf 'line 1\n' >"$dir/cratewarden.log"
  chmod 0600 "$dir/cratewarden.log"
  local out
  out=$(logrotate -d -s "$work/state" "$work/rule" 2>&1) || fail "logrotate -d: $out"
  echo "$out"
  grep -q "rotating pattern: /var/log/cratewarden/cratewarden.log  weekly" <<<"$out" || fail "not weekly"
  grep -q "13 rotations" <<<"$out" || fail "not 13 rotations"
  grep -qi "error" <<<"$out" && fail "logrotate -d reports an error"

  step "two forced rotations"
  logrotate -f -s "$work/state" "$work/rule"
  printf 'line 2\n' >>"$dir/cratewarden.log"
  logrotate -f -s "$work/state" "$work/rule"
  ls -l "$dir"
  [[ $(stat -c %a "$dir/cratewarden.log") == 600 ]] || fail "the new log is not mode 0600"
  [[ ! -s $dir/cratewarden.log ]] || fail "the new log is not empty"
  [[ $(cat "$dir/cratewarden.log.1") == "line 2" ]] || fail "cratewarden.log.1 is not the newest old file, uncompressed"
  [[ $(zcat "$dir/cratewarden.log.2.gz") == "line 1" ]] || fail "cratewarden.log.2.gz does not hold the oldest lines"
  echo PASS
}

case ${1:-} in
  upgrade) shift; upgrade "$@" ;;
  _in_overlay) in_overlay "$2" "$3" "$4" ;;
  logrotate) logrotate_rule "$2" ;;
  _logrotate_in_ns) logrotate_in_ns "$2" ;;
  *) echo "usage: $0 upgrade PACKAGE_DIR JOB... | logrotate FILE" >&2; exit 2 ;;
esac
