#!/usr/bin/env bash
# The hall's per-second timers with 40 running games against the same hall with none: bench/hall/run.sh BUILD_DIR
set -euo pipefail
BUILD=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
# The web build goes to build/ui-web whichever build directory the C++ side uses (vite.config.ts).
node "$here/timers.mjs" "${VELMOR_UI_WEB_DIST:-$here/../../build/ui-web}" "${HALL_BENCH_SECONDS:-10}"
