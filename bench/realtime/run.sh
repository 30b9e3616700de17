#!/usr/bin/env bash
# Realtime fan-out against the reference Node socket.io server: bench/realtime/run.sh BUILD_DIR
set -euo pipefail
BUILD=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
node "$here/fanout.mjs" "$BUILD/cloud/velmor-cloud"
