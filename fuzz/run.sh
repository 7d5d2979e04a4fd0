#!/usr/bin/env bash
# Runs every fuzz target of a build folder for a few seconds each, as many at once as the
# machine has cores (VN_FUZZ_JOBS sets another number). The targets are those the build
# defines (<build folder>/fuzz/targets.txt, written by fuzz/CMakeLists.txt): one that is
# listed but not built, or that ran no input, fails the run instead of being skipped. A
# target that fails prints the end of its log (the finding and its stack) and leaves its
# input in fuzz-findings/.
#   fuzz/run.sh <build folder> [seconds]
set -uo pipefail
build=${1:?build folder}
secs=${2:-15}
jobs=${VN_FUZZ_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
findings=$PWD/fuzz-findings
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target: its own corpus folder and log; the exit status is the target's.
run_one() {
  local f=$1 name corpus seeds=()
  name=$(basename "$f")
  corpus=$work/$name.corpus
  mkdir -p "$corpus"
  [ -d "$here/corpus/$name" ] && seeds+=("$here/corpus/$name")
  "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$name-" "$corpus" "${seeds[@]}" > "$work/$name.log" 2>&1
  echo $? > "$work/$name.rc"
  rm -rf "$corpus"
}

list=$build/fuzz/targets.txt
if [ ! -s "$list" ]; then
  echo "!! no list of fuzz targets in $build/fuzz (configure with -DVN_BUILD_FUZZ=ON)"
  exit 1
fi
targets=
missing=0
while IFS= read -r f; do
  [ -n "$f" ] || continue
  if [ -x "$f" ] && [ -f "$f" ]; then
    targets+="$f"$'\n'
  else
    echo "!! $(basename "$f") is not built: $f"
    missing=1
  fi
done < "$list"
targets=${targets%$'\n'}
if [ -z "$targets" ]; then
  echo "!! none of the fuzz targets is built"
  exit 1
fi
echo "fuzz: $(echo "$targets" | wc -l) targets, ${secs}s each, $jobs at a time"
running=0
for f in $targets; do
  run_one "$f" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

# The reports, in the targets' order. A target counts only when it ran inputs.
failed=$missing
for f in $targets; do
  name=$(basename "$f")
  units=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$work/$name.log" 2>/dev/null | tail -n 1)
  if [ "$(cat "$work/$name.rc" 2>/dev/null)" = 0 ] && [ "${units:-0}" -gt 0 ]; then
    echo "== $name (${secs}s)"
    tail -n 5 "$work/$name.log"
  elif [ "$(cat "$work/$name.rc" 2>/dev/null)" = 0 ]; then
    echo "!! $name ran no input:"
    tail -n 20 "$work/$name.log"
    failed=1
  else
    echo "!! $name failed:"
    grep -v '^#[0-9]' "$work/$name.log" | tail -n 80
    failed=1
  fi
done
exit $failed
