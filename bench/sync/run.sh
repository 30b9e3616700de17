#!/usr/bin/env bash
# Sync benchmarks of the desktop program: applying pulled operations against the same statements
# run natively, and ending a game against a single-row insert. bench/sync/run.sh BUILD_DIR
# Exits non-zero when a measurement could not run (no figure), never because of a figure.
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for bin in "$BUILD/host/velmor-billiard" "$BUILD/cloud/velmor-cloud" "$BUILD/bench/sync/velmor_bench_sync_native"; do
  if [ ! -x "$bin" ]; then
    echo "sync benchmarks not built: $bin is missing (configure with -DVELMOR_BUILD_BENCH=ON)"
    exit 1
  fi
done
# The program's window runs on a virtual screen.
if [ -z "${VELMOR_BENCH_UNDER_XVFB:-}" ] && [ -z "${DISPLAY:-}" ]; then
  VELMOR_BENCH_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi
node "$here/sync.mjs" "$BUILD"
