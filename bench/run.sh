#!/usr/bin/env bash
# Runs every area's benchmarks: bench/<area>/run.sh BUILD_DIR. Each prints ratios to its baseline.
set -uo pipefail
BUILD=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for script in "$here"/*/run.sh; do
  [ -f "$script" ] || continue
  echo "=== $(basename "$(dirname "$script")")"
  bash "$script" "$BUILD" || status=1
done
if [ -x "$BUILD/fuzz" ] || [ -d build-fuzz ]; then :; fi
exit $status
