#!/usr/bin/env bash
# Runs every area's benchmarks: bench/<area>/run.sh BUILD_DIR. Each prints ratios to its baseline.
# The figures are reported, not judged: the exit status is non-zero only when an area could not
# run, and every area runs even when an earlier one failed.
set -uo pipefail
BUILD=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
status=0
failed=()
for script in "$here"/*/run.sh; do
  [ -f "$script" ] || continue
  area=$(basename "$(dirname "$script")")
  echo "=== $area"
  if ! bash "$script" "$BUILD"; then
    echo "!! $area did not run to the end"
    failed+=("$area")
    status=1
  fi
done
[ "$status" -eq 0 ] || echo "=== could not run: ${failed[*]}"
exit $status
