#!/usr/bin/env bash
# Push throughput of velmor-cloud on SQLite and PostgreSQL against direct commits: bench/cloud/run.sh BUILD_DIR
set -euo pipefail
BUILD=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
node "$here/push.mjs" "$BUILD/cloud/velmor-cloud" "${PUSH_BENCH_SECONDS:-5}"
node "$here/flood.mjs" "$BUILD/cloud/velmor-cloud" "${FLOOD_BENCH_SECONDS:-5}"
