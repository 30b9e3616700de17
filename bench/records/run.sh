#!/usr/bin/env bash
# The history and analytics tabs' queries in the desktop program against the same statements run
# natively (better-sqlite3) on the same file. bench/records/run.sh BUILD_DIR
# Exits non-zero when the measurement could not run (no figure), never because of a figure.
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$BUILD/host/velmor-billiard" ]; then
  echo "records benchmark not built: $BUILD/host/velmor-billiard is missing"
  exit 1
fi
# The program's window runs on a virtual screen.
if [ -z "${VELMOR_BENCH_UNDER_XVFB:-}" ] && [ -z "${DISPLAY:-}" ]; then
  VELMOR_BENCH_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi
node "$here/records.mjs" "$BUILD"
