#!/usr/bin/env bash
# Installs what is missing, builds, and starts Veltrane Operator (arguments are passed on).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps
export CCACHE_BASEDIR=$PWD
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)" --target veltrane-operator
exec ./build/app/veltrane-operator "$@"
