#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The include graph runs one way: down the floors below, lowest first. A folder's code includes
# its own folder and folders of lower floors only; never a folder above it, and never another
# folder of its own floor, so no two folders can include each other, directly or round a loop.
# Test files (*_test.cpp) belong to test binaries and may reach anywhere. Every folder that
# holds code, and every folder that code includes, has a floor here; run/ holds the run-wide
# pieces (the result line, an operation's outcome and context, the deadline, the figures) that
# the subcommand table (internal/), checks/ and ops/ share.
# Prints every include that breaks the order, with its file and line, and fails.
# Usage: includes.sh <source root>
set -euo pipefail
cd "$1"

floors=(
  "errs"
  "lib/text"
  "lib/bitmask lib/multierr"
  "lib/sysinfo"
  "lib/workers"
  "lib/path_helpers"
  "lib/fsutils"
  "lib/safefs"
  "lib/paths"
  "lib/logging"
  "lib/accounts"
  "run"
  "version internal"
  "checks"
  "ops"
  "ops/cull ops/permissions ops/summary"
  "cmd/crate_warden"
)

declare -A floor
for i in "${!floors[@]}"; do
  for folder in ${floors[$i]}; do floor[$folder]=$i; done
done

roots=()
for top in errs lib internal version run checks ops cmd; do
  [[ -d $top ]] && roots+=("$top")
done

up="" same="" unknown=""
while IFS= read -r file; do
  from=${file%/*}
  if [[ -z ${floor[$from]+x} ]]; then
    unknown+="$file: its folder $from has no floor"$'\n'
    continue
  fi
  while IFS= read -r hit; do
    line=${hit%%:*}
    header=${hit#*\"}
    header=${header%%\"*}
    to=${header%/*}
    [[ $to == "$from" ]] && continue
    where="$file:$line: #include \"$header\""
    if [[ -z ${floor[$to]+x} ]]; then
      unknown+="$where: $to has no floor"$'\n'
    elif ((floor[$to] > floor[$from])); then
      up+="$where"$'\n'
    elif ((floor[$to] == floor[$from])); then
      same+="$where"$'\n'
    fi
  done < <(grep -nE '^#include "' "$file" || true)
done < <(find "${roots[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.inc' \) \
           ! -name '*_test.cpp' | sort)

failed=0
report() {
  if [[ -n $2 ]]; then
    printf '%s:\n%s\n' "$1" "$2"
    failed=1
  fi
}
report "an include that goes up a floor" "$up"
report "an include between two folders of one floor" "$same"
report "a folder outside the order (give it a floor here)" "$unknown"
if ((failed)); then exit 1; fi
echo "includes: the graph runs one way, floor by floor"
