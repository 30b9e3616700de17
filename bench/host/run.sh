#!/usr/bin/env bash
# Host benchmarks; each figure is printed with its baseline from the same run and the ratio.
#   bench/host/run.sh BUILD_DIR
# Exits non-zero when a measurement could not run (no figure), never because of a figure.
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
BENCH="$BUILD/bench/host/velmor_bench_host"
HOST="$BUILD/host/velmor-billiard"
N=${VELMOR_BENCH_RTT_CALLS:-10000}
STARTS=${VELMOR_BENCH_STARTS:-20}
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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# Median of the numbers on stdin, leaving out failed samples (negative).
median() { awk '$1 >= 0' | sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print -1; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "--- command channel: $N sequential one-row selects (microseconds per call)"
echo_out=$(env $(fresh_xdg echo) "$BENCH" echo-rtt "$N") || not_run "bare WebKit echo"
bridge_out=$(env $(fresh_xdg bridge) "$BENCH" bridge-rtt "$N") || not_run "bridge select"
capi_out=$("$BENCH" sqlite-rtt "$N") || not_run "SQLite C API select"
read -r echo50 echo99 echomean <<< "$echo_out"
read -r bridge50 bridge99 bridgemean <<< "$bridge_out"
read -r capi50 capi99 capimean <<< "$capi_out"
printf "bare WebKit echo      p50 %8s  p99 %8s  mean %8s\n" "$echo50" "$echo99" "$echomean"
printf "SQLite C API          p50 %8s  p99 %8s  mean %8s\n" "$capi50" "$capi99" "$capimean"
printf "bridge select         p50 %8s  p99 %8s  mean %8s\n" "$bridge50" "$bridge99" "$bridgemean"
printf "ratio to echo         p50 %8s  p99 %8s  mean %8s   (target p50 <= 1.5)\n" \
  "$(ratio "$bridge50" "$echo50")" "$(ratio "$bridge99" "$echo99")" "$(ratio "$bridgemean" "$echomean")"
printf "ratio to C API        p50 %8s  p99 %8s  mean %8s\n" \
  "$(ratio "$bridge50" "$capi50")" "$(ratio "$bridge99" "$capi99")" "$(ratio "$bridgemean" "$capimean")"

echo "--- cold start to the first drawn screen and resident memory of the process tree, median of $STARTS starts"
: > "$work/host.txt"
: > "$work/bare.txt"
: > "$work/bare-drawn.txt"
: > "$work/bare-same.txt"
for i in $(seq "$STARTS"); do
  xdg=$(fresh_xdg "host-$i")
  env $xdg VELMOR_WEB_CONSOLE=1 "$BENCH" start "line:[shell] first screen drawn:" -- "$HOST" >> "$work/host.txt"
  marker="$work/bare-$i.ready"
  env $(fresh_xdg "bare-$i") "$BENCH" start "file:$marker" -- "$BENCH" bare-window loaded "$marker" >> "$work/bare.txt"
  env $(fresh_xdg "bare-drawn-$i") "$BENCH" start "line:[bare] first frame drawn" -- "$BENCH" bare-window drawn \
    >> "$work/bare-drawn.txt"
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
# A few starts left out still give a figure; none at all means that start could not run.
[ "$host_ms" = -1 ] && not_run "velmor-billiard start"
[ "$bare_ms" = -1 ] && not_run "bare window start (loaded)"
[ "$drawn_ms" = -1 ] && not_run "bare window start (drawn)"
[ "$same_ms" = -1 ] && not_run "bare window start (same rendering)"
printf "bare window, blank page drawn    %8s ms  %8s KiB\n" "$drawn_ms" "$bare_kib"
printf "velmor-billiard, screen drawn    %8s ms  %8s KiB\n" "$host_ms" "$host_kib"
printf "ratio                            %8s     %8s      (targets: start <= 1.3, memory <= 1.2)\n" \
  "$(ratio "$host_ms" "$drawn_ms")" "$(ratio "$host_kib" "$bare_kib")"
echo "for reference:"
printf "bare window, blank page loaded   %8s ms  ratio %5s  (its load finished, before its first frame)\n" \
  "$bare_ms" "$(ratio "$host_ms" "$bare_ms")"
printf "bare window drawing as we do     %8s ms  ratio %5s  (same GPU or CPU rendering as the program here)\n" \
  "$same_ms" "$(ratio "$host_ms" "$same_ms")"
exit $status
