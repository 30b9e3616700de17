#!/usr/bin/env bash
# Runs every fuzz target for a short while: fuzz/run.sh BUILD_DIR SECONDS
# Each target keeps its corpus in BUILD_DIR/fuzz/corpus/<target>; an input that crashes one is
# written to BUILD_DIR/fuzz/artifacts/ and named in the output. Exits non-zero when a target
# found a crash or could not run, or when no target was built.
set -euo pipefail
BUILD=${1:-build-fuzz}
SECONDS_EACH=${2:-60}
status=0
ran=0
mkdir -p "$BUILD/fuzz/artifacts"
# Function names in crash reports: the sanitizers take the symbolizer's resolved path only.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then
      export ASAN_SYMBOLIZER_PATH=$(readlink -f "$(command -v "$s")")
      break
    fi
  done
fi
for f in "$BUILD"/fuzz/fuzz_*; do
  [ -f "$f" ] && [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$BUILD/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name (${SECONDS_EACH}s)"
  ran=$((ran + 1))
  if ! "$f" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
    -artifact_prefix="$BUILD/fuzz/artifacts/$name-" "$corpus"; then
    echo "!! $name failed: see $BUILD/fuzz/artifacts/"
    status=1
  fi
done
if [ "$ran" -eq 0 ]; then
  echo "no fuzz targets in $BUILD/fuzz (configure with -DVELMOR_BUILD_FUZZ=ON and clang)" >&2
  exit 1
fi
exit $status
