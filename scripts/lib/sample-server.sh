#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The server of the documented examples, made inside a private mount and PID namespace (the
# examples test and scripts/demo run this as PID 1): the sample backup tree on its own mount at
# the default chroot root /data/brindlecove/chroot/ (a copy at /srv/sftp/chroot/), its accounts
# over /etc/passwd, /etc/group and /etc/shadow, and empty /srv, /root, /tmp and /var/log. Then
# each argument runs as a shell command line in /root, its output and status framed for the
# caller:
#   <<command N>>, the output (standard output and error), <<status N S>>
# With CW_WORLD_KEEP=DIR, /root and /var/log are DIR/root and DIR/log instead of empty mounts,
# so the reports and the log outlive the namespace.
#
# The server stands in a root of its own, made in ROOT_DIR (an empty directory of the caller's):
# a tmpfs with bind mounts of the host's top directories and an empty /data. The host's / is
# never written to, so runs beside each other (other checkouts' tests) cannot meet at /data:
# a /data made on the host and removed by one run would take the tree from under another's.
#
# Usage: sample-server.sh ROOT_DIR SOURCE_DIR BINARY_DIR COMMAND...
set -euo pipefail
if [[ ${CW_SAMPLE_SERVER_ROOT:-} != "$1" ]]; then
  new=$1
  mount -t tmpfs -o size=1m,mode=0755 tmpfs "$new"
  for entry in /*; do
    if [[ $entry == /data ]]; then continue; fi
    if [[ -L $entry ]]; then
      cp -P "$entry" "$new$entry"
    elif [[ -d $entry ]]; then
      mkdir "$new$entry"
      mount --rbind "$entry" "$new$entry"
    fi
  done
  mkdir -m 0755 "$new/data"
  CW_SAMPLE_SERVER_ROOT=$new exec chroot "$new" bash "$(realpath "$0")" "$@"
fi
source_dir=$2 binary_dir=$3
shift 3
source "$source_dir/scripts/lib/sample-tree.sh"

# A build below one of the directories replaced next (a checkout in /tmp) would vanish with
# it: the binary runs from a mount of its own.
mkdir -p /mnt
mount -t tmpfs -o size=1g,mode=0755 tmpfs /mnt
cp "$binary_dir/crate_warden" /mnt/crate_warden
binary_dir=/mnt

empty=(/srv /root /tmp /var/log)
if [[ -n ${CW_WORLD_KEEP:-} ]]; then
  # Bound before /tmp is covered, where DIR may lie.
  mkdir -p "$CW_WORLD_KEEP/root"
  mount --bind "$CW_WORLD_KEEP/root" /root
  use_private_log "$CW_WORLD_KEEP"
  empty=(/srv /tmp)
fi
for dir in "${empty[@]}"; do
  mount -t tmpfs -o size=16m,mode=0755 tmpfs "$dir"
done
chmod 0700 /root
mkdir -p /data/brindlecove
mount -t tmpfs -o size=16m,mode=0755 tmpfs /data/brindlecove
make_sample_tree /data/brindlecove/chroot
mkdir -p /srv/sftp
cp -a /data/brindlecove/chroot /srv/sftp/chroot
use_sample_accounts /data/brindlecove/chroot /tmp/accounts
if [[ -z ${CW_WORLD_KEEP:-} ]]; then
  use_private_log /tmp
fi

export PATH=$binary_dir:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TZ=UTC
cd /root
n=0
for command in "$@"; do
  n=$((n + 1))
  echo "<<command $n>>"
  status=0
  bash -c "$command" 2>&1 || status=$?
  echo "<<status $n $status>>"
done
