#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The include graph runs one way: cmd/ over checks/ and ops/, those over internal/, and
# internal/ over lib/. A library file (tests are test binaries and may reach up) that
# includes a folder above its own fails here, with the line that does it.
# Usage: includes.sh <source root>
set -euo pipefail
cd "$1"

failed=0
# forbid <folders> <pattern of included folders> <why>
forbid() {
  local folders=$1 pattern=$2 why=$3 hits
  hits=$(grep -rnE --include='*.cpp' --include='*.hpp' --exclude='*_test.cpp' \
           "^#include \"($pattern)/" $folders || true)
  if [[ -n $hits ]]; then
    printf '%s\n%s\n\n' "$why:" "$hits"
    failed=1
  fi
}
forbid "lib errs internal" "checks|ops|cmd" "a library below the operations includes an operation or the entry"
forbid "lib errs" "internal" "a lib/ helper includes the option records"
forbid "checks ops" "cmd" "a check or an operation includes the entry"
if ((failed)); then exit 1; fi
echo "includes: the graph runs one way"
