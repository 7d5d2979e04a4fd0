#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs every test under
# ctest, then builds the fuzz targets and runs each one briefly. Any failure fails the run.
#
# ./test.sh --plain (or VN_PLAIN=1) instead builds optimised without sanitizers in
# build-plain and runs the unit, x11 and net tests there: the fast build, which shows tests
# that only pass because the sanitizer build is slow. Further arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
PLAIN=${VN_PLAIN:-0}
if [ "${1:-}" = --plain ]; then
  PLAIN=1
  shift
fi

./scripts/install-deps
if [ -f tests/services/package-lock.json ]; then
  (cd tests/services && npm ci --no-audit --no-fund)
fi

export CCACHE_BASEDIR=$ROOT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
JOBS=$(nproc)

if [ "$PLAIN" = 1 ]; then
  cmake -S . -B build-plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_SANITIZE=OFF
  cmake --build build-plain -j "$JOBS"
  ctest --test-dir build-plain --output-on-failure -j 2 --timeout 300 -L '^(unit|x11|net)$' "$@"
  exit 0
fi

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_SANITIZE=ON
cmake --build build-asan -j "$JOBS"
ctest --test-dir build-asan --output-on-failure -j 2 --timeout 300 "$@"

# libFuzzer targets: a short run of each one.
if [ -f fuzz/CMakeLists.txt ] && [ "${VN_SKIP_FUZZ:-0}" != 1 ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVN_BUILD_FUZZ=ON -DVN_BUILD_TESTS=OFF
  cmake --build build-fuzz -j "$JOBS" --target fuzz_all
  ./fuzz/run.sh build-fuzz "${VN_FUZZ_SECONDS:-10}"
fi
