#!/usr/bin/env bash
# Runs every fuzz target of a build folder for a few seconds each. A target that fails
# prints the end of its log (the finding and its stack) and leaves its input in
# fuzz-findings/.
#   fuzz/run.sh <build folder> [seconds]
set -uo pipefail
build=${1:?build folder}
secs=${2:-15}
here=$(cd "$(dirname "$0")" && pwd)
findings=$PWD/fuzz-findings
found=0
failed=0
for f in $(find "$build/fuzz" -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort); do
  name=$(basename "$f")
  found=1
  corpus=$(mktemp -d)
  log=$(mktemp)
  seeds=()
  [ -d "$here/corpus/$name" ] && seeds+=("$here/corpus/$name")
  mkdir -p "$findings"
  echo "== $name (${secs}s)"
  if "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/$name-" "$corpus" "${seeds[@]}" > "$log" 2>&1; then
    tail -n 5 "$log"
  else
    echo "!! $name failed:"
    grep -v '^#[0-9]' "$log" | tail -n 80
    failed=1
  fi
  rm -rf "$corpus" "$log"
done
[ $found = 1 ] || echo "no fuzz targets built"
exit $failed
