#!/bin/sh
# Starts or stops a private Xvfb for the tests that need an X server.
#   xvfb-fixture.sh start <state-dir>   picks a free display, writes ":N" to <state-dir>/display
#   xvfb-fixture.sh stop <state-dir>    stops the server started by start
set -eu
cmd=${1:?start or stop}
dir=${2:?state folder}
mkdir -p "$dir"

stop() {
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      i=0
      while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    fi
    rm -f "$dir/pid"
  fi
  rm -f "$dir/display"
}

case "$cmd" in
  start)
    stop
    : > "$dir/display.tmp"
    # -displayfd: the server picks a free display number and writes it to the descriptor.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display.tmp" \
      >"$dir/xvfb.log" 2>&1 &
    echo $! > "$dir/pid"
    i=0
    while [ ! -s "$dir/display.tmp" ]; do
      if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null || [ $i -ge 100 ]; then
        echo "Xvfb did not start:" >&2
        cat "$dir/xvfb.log" >&2
        stop
        exit 1
      fi
      sleep 0.1
      i=$((i + 1))
    done
    echo ":$(tr -d '\n' < "$dir/display.tmp")" > "$dir/display"
    rm -f "$dir/display.tmp"
    echo "Xvfb on $(cat "$dir/display")"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop <state-dir>" >&2
    exit 2
    ;;
esac
