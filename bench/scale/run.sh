#!/usr/bin/env bash
# Scale-out of velmor-cloud: 1, 2 and 4 processes on one PostgreSQL: bench/scale/run.sh BUILD_DIR
set -euo pipefail
BUILD=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
node "$here/scale.mjs" "$BUILD/cloud/velmor-cloud" "${SCALE_BENCH_SECONDS:-5}"
