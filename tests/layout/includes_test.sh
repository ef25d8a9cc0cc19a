#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# includes.sh on small trees: what it must let through, and what it must stop with the line
# that does it. A check that passes everything would pass the real tree too.
# Usage: includes_test.sh <includes.sh>
set -uo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failed=0
# expect <name> <wanted exit status> <text the output must hold> <file:include>...
expect() {
  local name=$1 want=$2 holds=$3 tree=$tmp/$1 out rc spec file header
  shift 3
  mkdir -p "$tree"
  for spec in "$@"; do
    file=${spec%%:*}
    header=${spec#*:}
    mkdir -p "$tree/${file%/*}"
    printf '// x\n#include "%s"\n' "$header" >>"$tree/$file"
  done
  out=$("$check" "$tree" 2>&1)
  rc=$?
  if [[ $rc != "$want" || $out != *"$holds"* ]]; then
    printf '%s: exit %s (wanted %s), output:\n%s\n(wanted it to hold "%s")\n\n' "$name" "$rc" "$want" "$out" "$holds"
    failed=1
  fi
}

expect down 0 "runs one way" \
  lib/safefs/safefs.cpp:lib/path_helpers/path_helpers.hpp lib/safefs/safefs.cpp:lib/safefs/safefs.hpp \
  ops/cull/cull.cpp:ops/report_file.hpp cmd/crate_warden/main.cpp:ops/cull/cull.hpp \
  errs/error_test.cpp:cmd/crate_warden/commands.hpp
expect up 1 'errs/error.cpp:2: #include "lib/text/text.hpp"' \
  errs/error.cpp:lib/text/text.hpp lib/text/text.hpp:errs/error.hpp
expect up_into_run 1 'run/funcs.cpp:2: #include "ops/metrics_file.hpp"' run/funcs.cpp:ops/metrics_file.hpp
expect same_floor 1 'ops/cull/a.cpp:2: #include "ops/summary/b.hpp"' ops/cull/a.cpp:ops/summary/b.hpp
expect no_floor 1 "lib/extra has no floor" lib/extra/x.cpp:errs/error.hpp
expect includes_no_floor 1 "lib/extra has no floor" lib/text/x.cpp:lib/extra/x.hpp

if ((failed)); then exit 1; fi
echo "includes.sh: lets the order through and stops every breach"
