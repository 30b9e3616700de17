#!/usr/bin/env bash
# Host benchmarks; each figure is printed with its baseline from the same run and the ratio.
#   bench/host/run.sh BUILD_DIR
# Exits non-zero when a measurement could not run (no figure), never because of a figure.
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
BENCH="$BUILD/bench/host/velmor_bench_host"
HOST="$BUILD/host/velmor-billiard"
N=${VELMOR_BENCH_RTT_CALLS:-3000}
RTT_ROUNDS=${VELMOR_BENCH_RTT_ROUNDS:-5}
STARTS=${VELMOR_BENCH_STARTS:-30}
if [ ! -x "$BENCH" ] || [ ! -x "$HOST" ]; then
  echo "host benchmarks not built (configure with -DVELMOR_BUILD_BENCH=ON)"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Everything with a window runs on one virtual screen.
if [ -z "${VELMOR_BENCH_UNDER_XVFB:-}" ] && [ -z "${DISPLAY:-}" ]; then
  VELMOR_BENCH_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi

fresh_xdg() {
  local d="$work/xdg-$1"
  rm -rf "$d"
  mkdir -p "$d"
  echo "XDG_CONFIG_HOME=$d/config XDG_DATA_HOME=$d/data XDG_CACHE_HOME=$d/cache"
}
status=0
not_run() {
  echo "($1 could not run)"
  status=1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a >= 0 && b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# Quantile q (0.25, 0.5, 0.75) of the numbers on stdin, interpolated, leaving out failed samples
# (negative); -1 when there are none.
quantile() {
  awk '$1 >= 0' | sort -g | awk -v q="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print -1; exit }
    p = 1 + (NR - 1) * q; i = int(p); f = p - i
    x = (i < NR) ? v[i] + f * (v[i + 1] - v[i]) : v[NR]
    printf "%.4f\n", x }'
}
median() { quantile 0.5; }
# Per-round ratios of column $3 of two files of samples: a[i] / b[i], failed rounds left out.
round_ratios() { paste -d' ' "$1" "$2" | awk -v c="$3" '{ a = $c; b = $(c + NF / 2); if (a >= 0 && b > 0) print a / b }'; }
spread() { printf "median %.2f  IQR %.2f–%.2f" "$(median < "$1")" "$(quantile 0.25 < "$1")" "$(quantile 0.75 < "$1")"; }

echo "--- command channel: $N sequential one-row selects (microseconds per call), $RTT_ROUNDS rounds"
: > "$work/echo.txt"
: > "$work/bridge.txt"
echo_run() { env $(fresh_xdg "echo-$1") "$BENCH" echo-rtt "$N" || echo "-1 -1 -1 -1 -1"; }
bridge_run() { env $(fresh_xdg "bridge-$1") "$BENCH" bridge-rtt "$N" || echo "-1 -1 -1 -1 -1"; }
for i in $(seq "$RTT_ROUNDS"); do
  # The order alternates, so a machine that grows busier or quieter favours neither side.
  if [ $((i % 2)) -eq 1 ]; then
    echo_run "$i" >> "$work/echo.txt"; bridge_run "$i" >> "$work/bridge.txt"
  else
    bridge_run "$i" >> "$work/bridge.txt"; echo_run "$i" >> "$work/echo.txt"
  fi
done
capi_out=$("$BENCH" sqlite-rtt "$N") || not_run "SQLite C API select"
read -r capi50 capi99 capimean <<< "$capi_out"
col() { cut -d' ' -f"$2" "$1" | median; }
echo50=$(col "$work/echo.txt" 1); echo99=$(col "$work/echo.txt" 2); echomean=$(col "$work/echo.txt" 3)
bridge50=$(col "$work/bridge.txt" 1); bridge99=$(col "$work/bridge.txt" 2); bridgemean=$(col "$work/bridge.txt" 3)
[ "$echo50" = -1 ] && not_run "bare WebKit echo"
[ "$bridge50" = -1 ] && not_run "bridge select"
round_ratios "$work/bridge.txt" "$work/echo.txt" 1 > "$work/rtt-ratio50.txt"
round_ratios "$work/bridge.txt" "$work/echo.txt" 2 > "$work/rtt-ratio99.txt"
round_ratios "$work/bridge.txt" "$work/echo.txt" 4 > "$work/rtt-page-ratio50.txt"
printf "bare WebKit echo      p50 %8.1f  p99 %8.1f  mean %8.1f\n" "$echo50" "$echo99" "$echomean"
printf "SQLite C API          p50 %8.1f  p99 %8.1f  mean %8.1f\n" "$capi50" "$capi99" "$capimean"
printf "bridge select         p50 %8.1f  p99 %8.1f  mean %8.1f\n" "$bridge50" "$bridge99" "$bridgemean"
printf "ratio to echo         p50 %8.2f  p99 %8.2f  mean %8s   (median of rounds; target p50 <= 1.3)\n" \
  "$(median < "$work/rtt-ratio50.txt")" "$(median < "$work/rtt-ratio99.txt")" "$(ratio "$bridgemean" "$echomean")"
echo "  per-round p50 ratio: $(spread "$work/rtt-ratio50.txt"); the page's own clock over blocks of calls: $(spread "$work/rtt-page-ratio50.txt")"
printf "ratio to C API        p50 %8s  p99 %8s  mean %8s\n" \
  "$(ratio "$bridge50" "$capi50")" "$(ratio "$bridge99" "$capi99")" "$(ratio "$bridgemean" "$capimean")"

echo "--- cold start to the first drawn screen and resident memory of the process tree, $STARTS rounds"
: > "$work/host.txt"
: > "$work/bare.txt"
: > "$work/bare-drawn.txt"
: > "$work/bare-same.txt"
host_start() {
  env $(fresh_xdg "host-$1") VELMOR_WEB_CONSOLE=1 "$BENCH" start "line:[shell] first screen drawn:" -- "$HOST" \
    >> "$work/host.txt"
}
bare_start() {
  env $(fresh_xdg "bare-drawn-$1") "$BENCH" start "line:[bare] first frame drawn" -- "$BENCH" bare-window drawn \
    >> "$work/bare-drawn.txt"
}
for i in $(seq "$STARTS"); do
  # The program and its baseline alternate which goes first; each round's ratio compares the two
  # starts made next to each other.
  if [ $((i % 2)) -eq 1 ]; then host_start "$i"; bare_start "$i"; else bare_start "$i"; host_start "$i"; fi
  marker="$work/bare-$i.ready"
  env $(fresh_xdg "bare-$i") "$BENCH" start "file:$marker" -- "$BENCH" bare-window loaded "$marker" >> "$work/bare.txt"
  env $(fresh_xdg "bare-same-$i") "$BENCH" start "line:[bare] first frame drawn" -- "$BENCH" bare-window drawn \
    same-rendering >> "$work/bare-same.txt"
done
failed=$(cat "$work/host.txt" "$work/bare.txt" "$work/bare-drawn.txt" "$work/bare-same.txt" | awk '$1 < 0' | wc -l)
[ "$failed" -gt 0 ] && echo "($failed of $((4 * STARTS)) starts did not become ready within 30 s; left out)"
host_ms=$(cut -d' ' -f1 "$work/host.txt" | median)
bare_ms=$(cut -d' ' -f1 "$work/bare.txt" | median)
drawn_ms=$(cut -d' ' -f1 "$work/bare-drawn.txt" | median)
same_ms=$(cut -d' ' -f1 "$work/bare-same.txt" | median)
host_kib=$(cut -d' ' -f2 "$work/host.txt" | median)
bare_kib=$(cut -d' ' -f2 "$work/bare-drawn.txt" | median)
round_ratios "$work/host.txt" "$work/bare-drawn.txt" 1 > "$work/start-ratio.txt"
round_ratios "$work/host.txt" "$work/bare-drawn.txt" 2 > "$work/memory-ratio.txt"
round_ratios "$work/host.txt" "$work/bare-same.txt" 1 > "$work/start-same-ratio.txt"
# A few starts left out still give a figure; none at all means that start could not run.
[ "$host_ms" = -1 ] && not_run "velmor-billiard start"
[ "$bare_ms" = -1 ] && not_run "bare window start (loaded)"
[ "$drawn_ms" = -1 ] && not_run "bare window start (drawn)"
[ "$same_ms" = -1 ] && not_run "bare window start (same rendering)"
printf "bare window, blank page drawn    %8.0f ms  %8.0f KiB\n" "$drawn_ms" "$bare_kib"
printf "velmor-billiard, screen drawn    %8.0f ms  %8.0f KiB\n" "$host_ms" "$host_kib"
printf "ratio (median of rounds)         %8.2f     %8.2f      (targets: start <= 1.2, memory <= 1.2)\n" \
  "$(median < "$work/start-ratio.txt")" "$(median < "$work/memory-ratio.txt")"
echo "  per-round start ratio: $(spread "$work/start-ratio.txt")"
echo "for reference:"
printf "bare window, blank page loaded   %8.0f ms  ratio %5s  (its load finished, before its first frame)\n" \
  "$bare_ms" "$(ratio "$host_ms" "$bare_ms")"
printf "bare window drawing as we do     %8.0f ms  ratio %5.2f  (same GPU or CPU rendering as the program here)\n" \
  "$same_ms" "$(median < "$work/start-same-ratio.txt")"
exit $status
