#!/usr/bin/env bash
# The hall page's benchmarks: bench/hall/run.sh BUILD_DIR
# - timers.mjs: the per-second timers of 40 running games against the same hall with none
#   (the web build in headless Chromium);
# - history.mjs: History's first page and whole CSV over 100,000 finished games against the
#   same statements and file written natively (the desktop program under WebKitWebDriver);
# - light.mjs: start game → the broker sees ON, the page's path against the terminal's light
#   command on the same mosquitto broker (the desktop program under WebKitWebDriver).
# Exits non-zero when a measurement could not run, never because of a figure.
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
status=0
# The web build goes to build/ui-web whichever build directory the C++ side uses (vite.config.ts).
node "$here/timers.mjs" "${VELMOR_UI_WEB_DIST:-$here/../../build/ui-web}" "${HALL_BENCH_SECONDS:-10}" || status=1
if [ ! -x "$BUILD/host/velmor-billiard" ]; then
  echo "start game → ON not measured: $BUILD/host/velmor-billiard is missing"
  status=1
elif [ -z "${DISPLAY:-}" ]; then
  # The program's window runs on a virtual screen.
  xvfb-run -a -s "-screen 0 1280x800x24" node "$here/light.mjs" "$BUILD" || status=1
else
  node "$here/light.mjs" "$BUILD" || status=1
fi
if [ -x "$BUILD/host/velmor-billiard" ]; then
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1280x800x24" node "$here/history.mjs" "$BUILD" || status=1
  else
    node "$here/history.mjs" "$BUILD" || status=1
  fi
fi
exit $status
