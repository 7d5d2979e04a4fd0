#!/usr/bin/env bash
# Runs every fuzz target of a build folder for a few seconds each.
#   fuzz/run.sh <build folder> [seconds]
set -euo pipefail
build=${1:?build folder}
secs=${2:-15}
here=$(cd "$(dirname "$0")" && pwd)
found=0
for f in $(find "$build/fuzz" -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort); do
  name=$(basename "$f")
  found=1
  corpus=$(mktemp -d)
  seeds=()
  [ -d "$here/corpus/$name" ] && seeds+=("$here/corpus/$name")
  echo "== $name (${secs}s)"
  "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "${seeds[@]}" 2>&1 | tail -n 5
  rm -rf "$corpus"
done
[ $found = 1 ] || echo "no fuzz targets built"
