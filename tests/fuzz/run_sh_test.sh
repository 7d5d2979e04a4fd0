#!/usr/bin/env bash
# fuzz/run.sh against a made-up build folder whose targets are small scripts: every target
# the build lists runs; one listed but not built, or one that ran no input, fails the run.
#   run_sh_test.sh <path of fuzz/run.sh>
set -uo pipefail
run=${1:?path of fuzz/run.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/fuzz"
cd "$work"

# A target that ran `units` inputs and exits with `rc`.
target() {
  printf '#!/bin/sh\necho "stat::number_of_executed_units: %s"\nexit %s\n' "$2" "$3" > "$work/build/fuzz/$1"
  chmod +x "$work/build/fuzz/$1"
}
list() {
  : > "$work/build/fuzz/targets.txt"
  for name in "$@"; do echo "$work/build/fuzz/$name" >> "$work/build/fuzz/targets.txt"; done
}
fails=0
# expect <exit status 0|1> <text the output holds> <case>
expect() {
  local want=$1 text=$2 what=$3 out status
  out=$(VN_FUZZ_JOBS=2 "$run" build 1 2>&1)
  status=$?
  if { [ "$want" = 0 ] && [ "$status" != 0 ]; } || { [ "$want" = 1 ] && [ "$status" = 0 ]; } ||
     ! grep -qF -- "$text" <<< "$out"; then
    echo "FAIL: $what (exit $status, wanted $want, text '$text'):"
    echo "$out"
    fails=1
  fi
}

target fuzz_a 5 0
target fuzz_b 7 0
list fuzz_a fuzz_b
expect 0 "== fuzz_b" "every listed target ran"
list fuzz_a fuzz_b fuzz_late
expect 1 "fuzz_late is not built" "a listed target that was not built"
target fuzz_idle 0 0
list fuzz_a fuzz_idle
expect 1 "fuzz_idle ran no input" "a target that ran no input"
target fuzz_crash 3 1
list fuzz_crash fuzz_a
expect 1 "fuzz_crash failed" "a target that found a fault"
rm "$work/build/fuzz/targets.txt"
expect 1 "no list of fuzz targets" "a build without the list"
exit $fails
