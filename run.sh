#!/usr/bin/env bash
# Installs what is missing, builds, and starts Veltrane Operator.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'EOF'
usage: ./run.sh            start the local service (stand-in hub, chat, quick-connect backend,
                           STUN, a CA of the run) and a customer stand-in sharing a private X
                           screen, then the application in quick-connect mode against them;
                           everything it writes stays in
                           ${XDG_STATE_HOME:-~/.local/state}/veltrane-operator/local-run
       ./run.sh LINK       start the application with a launch link (veltrane://... or a
                           builds link), against the service that the link and your settings name
       ./run.sh --help     this text
VN_CUSTOMER_DISPLAY=:0 ./run.sh shares that X display as the customer's screen instead.
Both install missing packages and build first. Quitting the application stops the local service.
EOF
}
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac

./scripts/install-deps
export CCACHE_BASEDIR=$PWD
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF
if [ $# -gt 0 ]; then
  cmake --build build -j "$(nproc)" --target veltrane-operator
  exec ./build/app/veltrane-operator "$@"
fi

cmake --build build -j "$(nproc)" --target veltrane-operator customer-standin
DIR=${XDG_STATE_HOME:-$HOME/.local/state}/veltrane-operator/local-run
./scripts/local-service stop --dir "$DIR" >/dev/null 2>&1 || true
share=()
[ -n "${VN_CUSTOMER_DISPLAY:-}" ] && share=(--customer-display "$VN_CUSTOMER_DISPLAY")
./scripts/local-service start --dir "$DIR" --customer "$PWD/build/tests/services/customer/customer-standin" \
  ${share[@]+"${share[@]}"}
trap './scripts/local-service stop --dir "$DIR"' EXIT
echo "customer screen: DISPLAY=$(sed -n 's/.*"customer_display": "\(.*\)".*/\1/p' "$DIR/service.json")" \
     "(the customer joins when the wizard shows its link)"
echo "logs: $DIR/logs and $DIR/operator/state/VN2/logs"
set -a
# shellcheck disable=SC1091
. "$DIR/operator.env"
set +a
set +e
./build/app/veltrane-operator
rc=$?
exit $rc
