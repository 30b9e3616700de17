#!/usr/bin/env bash
# Runs every fuzz target for a short while: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
BUILD=${1:-build-fuzz}
SECONDS_EACH=${2:-60}
status=0
for f in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$BUILD/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name (${SECONDS_EACH}s)"
  "$f" -max_total_time="$SECONDS_EACH" -print_final_stats=1 "$corpus" || status=1
done
exit $status
