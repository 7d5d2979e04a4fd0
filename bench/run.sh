#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each; every benchmark reports its figures as
# ratios against a baseline measured in the same run, each the median of at least three
# runs with its spread (least to most).
#
# Usage: bench/run.sh [NAME...] [ARGS...]
#   NAME   runs only the benchmarks whose program name holds it (bench/run.sh road: the
#          road's channels and launch link); ARGS (from the first that starts with "-") go
#          to every benchmark run.
# VN_JOBS=N builds with N jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=$PWD
names=()
failed=()
while [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; do
  names+=("$1")
  shift
done
# Packages, and the Node packages of the stand-in services that the road's benchmarks start.
./scripts/install-deps
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVN_BUILD_BENCH=ON -DVN_BUILD_TESTS=OFF
cmake --build build-bench -j "${VN_JOBS:-$(nproc)}"
for b in $(find build-bench/bench -maxdepth 2 -type f -name 'bench_*' -perm -u+x | sort); do
  if [ ${#names[@]} -gt 0 ]; then
    wanted=0
    for n in "${names[@]}"; do
      case "$(basename "$b")" in *"$n"*) wanted=1 ;; esac
    done
    [ $wanted = 1 ] || continue
  fi
  # The machine's load beside every benchmark: the figures mean little without it.
  echo "== $b (load before: $(cut -d' ' -f1-3 /proc/loadavg))"
  # A benchmark that fails (a run that drew nothing, a case that could not run) does not
  # stop the others; the run fails at the end, naming it.
  if "$b" "$@"; then
    echo "== $b done (load after: $(cut -d' ' -f1-3 /proc/loadavg))"
  else
    echo "== $b FAILED with status $? (load after: $(cut -d' ' -f1-3 /proc/loadavg))"
    failed+=("$(basename "$b")")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed: ${failed[*]}"
  exit 1
fi
