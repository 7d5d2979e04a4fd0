#!/usr/bin/env bash
# Installs what is missing, builds with clang, AddressSanitizer and UBSan, runs every test
# under ctest (the flood tests last), and runs each fuzz target briefly beside the floods. Any
# failure fails the run. The fuzz targets
# are made by the same build as the tests: the whole tree is instrumented for the fuzzers'
# coverage once, instead of a second build of it. Each test program's sources compile as one
# unit there (VN_UNITY_TESTS); --plain compiles them one by one, which shows a missing include.
#
# ./test.sh --plain (or VN_PLAIN=1) instead builds optimised without sanitizers in
# build-plain and runs the unit, x11, net and flood tests there: the fast build, which shows tests
# that only pass because the sanitizer build is slow.
#
# ./test.sh --tsan builds with ThreadSanitizer in build-tsan and runs every test there, the
# program's child processes included. Each process writes its reports into
# build-tsan/tsan-reports; the run fails on a failed test and on any report, and prints the
# reports. tests/tsan.supp silences only faults wholly inside third-party libraries.
#
# VN_JOBS=N builds with N jobs (default: one per core; --tsan: 3, or VN_TSAN_JOBS).
#
# Further arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
PLAIN=${VN_PLAIN:-0}
TSAN=0
if [ "${1:-}" = --plain ]; then
  PLAIN=1
  shift
elif [ "${1:-}" = --tsan ]; then
  TSAN=1
  shift
fi

./scripts/install-deps

# Room on the disk: a whole sanitizer build (the fuzz targets with it) and the compiler cache take
# several gigabytes. Where little is free the cache (a second copy of every object) stays
# off, and the objects of a build whose tests have run go before the next build starts.
AVAIL_MB=$(( $(df -Pk . | awk 'NR==2 {print $4}') / 1024 ))
LOW_DISK=0
if [ "$AVAIL_MB" -lt "${VN_LOW_DISK_MB:-20000}" ]; then
  LOW_DISK=1
  export CCACHE_DISABLE=1
fi
echo "test.sh: ${AVAIL_MB} MiB free here; compiler cache $([ $LOW_DISK = 1 ] && echo off || echo on)"

export CCACHE_BASEDIR=$ROOT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
CORES=$(nproc)
# VN_JOBS=N limits the build's jobs (default: one per core).
JOBS=${VN_JOBS:-$CORES}
# Most tests spend their time waiting (timers, peers, X servers) rather than computing: twice
# as many run at a time as there are cores, at most eight. An end-to-end test counts as two.
TEST_JOBS=${VN_TEST_JOBS:-$(( CORES * 2 < 8 ? CORES * 2 : 8 ))}

if [ "$PLAIN" = 1 ]; then
  cmake -S . -B build-plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_SANITIZE=OFF
  cmake --build build-plain -j "$JOBS"
  # Two at a time, unless VN_TEST_JOBS says otherwise.
  ctest --test-dir build-plain --output-on-failure -j "${VN_TEST_JOBS:-2}" --timeout 300 -L '^(unit|x11|net|flood)$' "$@"
  exit 0
fi

if [ "$TSAN" = 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_TSAN=ON -DVN_UNITY_TESTS=ON
  # A sanitized compile takes much memory: fewer jobs than cores.
  cmake --build build-tsan -j "${VN_TSAN_JOBS:-${VN_JOBS:-3}}"
  REPORTS=$ROOT/build-tsan/tsan-reports
  rm -rf "$REPORTS"
  mkdir -p "$REPORTS"
  # Inherited by every process a test starts. A report does not stop the process (the whole
  # test runs), but it exits non-zero at the end. Qt starts programs (QProcess) by a fork of
  # the threaded test process, after which the sanitizer would end that process at its next
  # thread start: die_after_fork=0 lets it live.
  export TSAN_OPTIONS="log_path=$REPORTS/report suppressions=$ROOT/tests/tsan.supp halt_on_error=0 second_deadlock_stack=1 die_after_fork=0 ${TSAN_OPTIONS:-}"
  status=0
  # Everything runs several times slower than in the other builds: a longer default bound.
  ctest --test-dir build-tsan --output-on-failure -j 2 --timeout 900 "$@" || status=$?
  found=$(find "$REPORTS" -type f | sort)
  if [ -n "$found" ]; then
    for f in $found; do
      echo "==== $f"
      cat "$f"
    done
    echo "ThreadSanitizer: $(echo "$found" | wc -l) process(es) reported; see $REPORTS" >&2
    status=1
  fi
  exit $status
fi

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_SANITIZE=ON -DVN_BUILD_FUZZ=ON -DVN_UNITY_TESTS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-asan -j "$JOBS"
status=0
ctest --test-dir build-asan --output-on-failure -j "$TEST_JOBS" --timeout 300 -LE '^flood$' "$@" || status=$?
if [ "$LOW_DISK" = 1 ]; then
  find build-asan -name '*.o' -delete
fi

# The flood tests run alone (no timing-sensitive test beside them) and leave part of the
# cores idle: the short run of each libFuzzer target goes beside them. Neither measures time;
# the fuzz report follows the floods' output.
fuzz_log=$(mktemp)
fuzz_status=0
fuzz_pid=
if [ "${VN_SKIP_FUZZ:-0}" != 1 ]; then
  ./fuzz/run.sh build-asan "${VN_FUZZ_SECONDS:-10}" > "$fuzz_log" 2>&1 &
  fuzz_pid=$!
fi
ctest --test-dir build-asan --output-on-failure --timeout 300 -L '^flood$' "$@" || status=$?
if [ -n "$fuzz_pid" ]; then
  wait "$fuzz_pid" || fuzz_status=$?
  cat "$fuzz_log"
fi
rm -f "$fuzz_log"
[ "$status" = 0 ] && [ "$fuzz_status" = 0 ]
