#!/usr/bin/env bash
# The hall's watch over its lights: bench/light_watch/run.sh BUILD_DIR
# - watch.mjs: the page's CPU while 40 lights (libmodbus and mosquitto) are read every 5 s,
#   against the same hall with no read in the window; prints both, the difference and reads/s.
# Exits non-zero when the measurement could not run, never because of a figure.
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$BUILD/host/velmor-billiard" ]; then
  echo "light watch not measured: $BUILD/host/velmor-billiard is missing"
  exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x800x24" node "$here/watch.mjs" "$BUILD"
else
  node "$here/watch.mjs" "$BUILD"
fi
