#!/usr/bin/env bash
# HTTP relay switches against libcurl: bench/drivers_http/run.sh BUILD_DIR
set -euo pipefail
BUILD=${1:-build}
"$BUILD/bench/drivers_http/bench_drivers_http" "${VELMOR_BENCH_ROUNDS:-1000}"
