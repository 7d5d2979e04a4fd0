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
VN_RUN_PREBUILT=DIR ./run.sh runs the programs already built in the build folder DIR (e.g.
build-asan) and neither installs nor builds.
VN_RUN_INSTALLED=PREFIX ./run.sh runs the program installed by scripts/install under PREFIX
(PREFIX/current/bin/veltrane-operator) against the local service, so that an update offered
by scripts/local-service publish-update can replace it.
Both install missing packages and build first (scripts/install-deps, then cmake; both are
quick when nothing changed). VN_JOBS=N builds with N jobs (default: one per core).
One local run at a time: a second one says where the first runs and exits with 1.
Quitting the application, or SIGTERM or Ctrl+C to this script, stops the application and
the local service together; the script then exits with the application's status, or with
128 + the signal's number (130, 143).
EOF
}
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac

# Builds the targets given into build/, and sets BUILD to the build folder to run from.
build() {
  if [ -n "${VN_RUN_PREBUILT:-}" ]; then
    BUILD=$(cd "$VN_RUN_PREBUILT" && pwd)
    return
  fi
  ./scripts/install-deps
  export CCACHE_BASEDIR=$PWD
  # A configured folder is configured again only by the build itself, when a CMakeLists.txt
  # changed: ninja then runs cmake.
  if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF
  fi
  cmake --build build -j "${VN_JOBS:-$(nproc)}" --target "$@"
  BUILD=$PWD/build
}

if [ $# -gt 0 ]; then
  build veltrane-operator
  exec "$BUILD/app/veltrane-operator" "$@"
fi

DIR=${XDG_STATE_HOME:-$HOME/.local/state}/veltrane-operator/local-run
mkdir -p "$DIR"
chmod 700 "$DIR"
# One local run at a time: the run holds a lock on run.lock while it lasts (the kernel drops
# it however the run ends) and writes its process id there. No child keeps the descriptor.
exec {lock}<>"$DIR/run.lock"
if ! flock -n "$lock"; then
  echo "./run.sh: a local run is already running in $DIR (pid $(cat "$DIR/run.lock" 2>/dev/null))," \
       "and this one leaves it alone; quit its application first" >&2
  exit 1
fi
echo $$ >"$DIR/run.lock"

build veltrane-operator customer-standin

app=""
signalled=0
# SIGTERM, SIGINT (Ctrl+C) and SIGHUP: the application quits as from its menu; a second
# signal kills it. Before it runs, the script ends (and its exit stops the service). Either
# way the script exits with 128 + the signal's number.
on_signal() {
  if [ -z "$app" ]; then exit $((128 + $1)); fi
  if [ "$signalled" = 0 ]; then kill -TERM "$app" 2>/dev/null || true; else kill -KILL "$app" 2>/dev/null || true; fi
  signalled=$1
}
trap 'on_signal 15' TERM
trap 'on_signal 2' INT
trap 'on_signal 1' HUP
trap './scripts/local-service stop --dir "$DIR" >/dev/null' EXIT

# A service left by a run that was killed outright goes first.
./scripts/local-service stop --dir "$DIR" >/dev/null 2>&1 || true
share=()
[ -n "${VN_CUSTOMER_DISPLAY:-}" ] && share=(--customer-display "$VN_CUSTOMER_DISPLAY")
./scripts/local-service start --dir "$DIR" --customer "$BUILD/tests/services/customer/customer-standin" \
  ${share[@]+"${share[@]}"} {lock}>&-
echo "customer screen: DISPLAY=$(sed -n 's/.*"customer_display": "\(.*\)".*/\1/p' "$DIR/service.json")" \
     "(the customer joins when the wizard shows its link)"
set -a
# shellcheck disable=SC1091
. "$DIR/operator.env"
set +a
echo "logs: $DIR/logs and $VN_LOG_DIR"
set +e
# An application that installs an update starts its new version and writes that process's
# id into this file before it quits; the run then goes on while the new one lives.
relaunched=$DIR/relaunch.pid
rm -f "$relaunched"
# In the background so that this script takes the signals while it runs; wait returns early
# when one comes, and again until the application has ended.
program=$BUILD/app/veltrane-operator
[ -n "${VN_RUN_INSTALLED:-}" ] && program=$VN_RUN_INSTALLED/current/bin/veltrane-operator
VN_RELAUNCH_PID_FILE=$relaunched "$program" {lock}>&- &
app=$!
while kill -0 "$app" 2>/dev/null; do wait "$app"; done
wait "$app"
rc=$?
# Whether a process that is not this script's child lives (a zombie has ended).
alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  case ${stat%% *} in Z|X|x) return 1 ;; esac
}
while [ -s "$relaunched" ]; do
  app=$(cat "$relaunched")
  rm -f "$relaunched"
  case "$app" in ''|*[!0-9]*) break ;; esac
  echo "the application was updated and runs again (pid $app)"
  # A signal that came before reaches the new version too.
  [ "$signalled" = 0 ] || kill -TERM "$app" 2>/dev/null
  while alive "$app"; do sleep 0.1; done
done
[ "$signalled" = 0 ] || exit $((128 + signalled))
exit "$rc"
