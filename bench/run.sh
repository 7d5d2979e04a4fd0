#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each; every benchmark reports its time as a
# ratio against a baseline measured in the same run (the "ratio" counters).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=$PWD
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVN_BUILD_BENCH=ON -DVN_BUILD_TESTS=OFF
cmake --build build-bench -j "$(nproc)"
for b in $(find build-bench/bench -maxdepth 2 -type f -name 'bench_*' -perm -u+x | sort); do
  echo "== $b"
  "$b" "$@"
done
