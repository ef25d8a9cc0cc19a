# SPDX-License-Identifier: MIT
# The sample backup tree of the test of the documented examples, the accounts and the private
# log that it and scripts/demo use. Sourced; the functions mount, so they run as root in a private
# mount namespace.

# The sample accounts' user IDs count up from here, in the order of their names; all share
# this group.
first_uid=20000
shared_gid=19999

# A small fixed tree whose counts the documented examples show: three accounts with two
# databases each, a backup a day for 60 days (mostly .bak, every third .7z) owned by the account
# and the shared group, a log file beside them, and two manual backups whose owner or mode are
# off.
make_sample_tree() {
  local root=$1 now day=86400 uid=$first_uid acct db d ext date f files
  local accounts=(alice_sqlbackup bob_sqlbackup carol_sqlbackup)
  printf -v now '%(%s)T' -1
  for acct in "${accounts[@]}"; do
    mkdir -p "$root/home/$acct/shop" "$root/home/$acct/crm"
  done
  for ((d = 0; d < 60; d++)); do
    ext=bak
    ((d % 3 == 2)) && ext=7z
    TZ=UTC printf -v date '%(%F)T' $((now - d * day))
    files=()
    for acct in "${accounts[@]}"; do
      for db in shop crm; do
        f=$root/home/$acct/$db/${db}_$date.$ext
        printf 'backup of %s, day %d\n' "$db" "$d" >"$f"
        files+=("$f")
      done
    done
    touch -d "@$((now - d * day - 3600))" "${files[@]}"
  done
  for acct in "${accounts[@]}"; do
    echo "dump finished" >"$root/home/$acct/shop/dump.log"
    chown -R "$uid:$shared_gid" "$root/home/$acct"
    uid=$((uid + 1))
  done
  # Two manual backups of two days ago whose owner or mode are off.
  f=$root/home/alice_sqlbackup/shop/shop_manual.bak
  echo "manual backup" >"$f"
  chown "$first_uid:$shared_gid" "$f"
  f=$root/home/carol_sqlbackup/crm/crm_manual.7z
  echo "manual backup" >"$f"
  touch -d "@$((now - 2 * day))" "$root/home/alice_sqlbackup/shop/shop_manual.bak" "$f"
  find "$root/home" -type d -exec chmod 0770 {} + -o -type f -exec chmod 0660 {} +
  chown 1000:1000 "$f"
  chmod 0644 "$root/home/alice_sqlbackup/shop/shop_manual.bak"
}

# Accounts for the tree's home/*_sqlbackup directories (the first one locked), written as
# account files and bind-mounted over the system's; the databases are read from files only.
use_sample_accounts() {
  local root=$1 dir=$2 uid=$first_uid name first=1
  mkdir -p "$dir"
  printf 'root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' >"$dir/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\nsftpusers:x:%d:\n' "$shared_gid" >"$dir/group"
  printf 'root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n' >"$dir/shadow"
  for name in $(cd "$root/home" && ls -d -- *_sqlbackup); do
    echo "$name:x:$uid:$uid:$name:/home/$name:/usr/sbin/nologin" >>"$dir/passwd"
    echo "$name:x:$uid:" >>"$dir/group"
    if ((first)); then
      echo "$name:!:19000:0:99999:7:::" >>"$dir/shadow"
      first=0
    else
      echo "$name:*:19000:0:99999:7:::" >>"$dir/shadow"
    fi
    uid=$((uid + 1))
  done
  printf 'passwd: files\ngroup: files\nshadow: files\n' >"$dir/nsswitch.conf"
  chmod 0640 "$dir/shadow"
  for name in passwd group shadow nsswitch.conf; do
    if [[ -e /etc/$name || $name != nsswitch.conf ]]; then
      mount --bind "$dir/$name" "/etc/$name"
    fi
  done
}

# Logging into $1/log: /var/log replaced by that directory, the journal's and syslog's sockets
# hidden, so the tool chooses its log file.
use_private_log() {
  mkdir -p "$1/log"
  mount --bind "$1/log" /var/log
  if [[ -d /run/systemd ]]; then
    mount -t tmpfs -o size=1m tmpfs /run/systemd
  fi
  if [[ -e /dev/log ]]; then
    : >"$1/not-a-socket"
    mount --bind "$1/not-a-socket" /dev/log
  fi
}
