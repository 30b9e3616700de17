#!/usr/bin/env bash
# The installer's terminal tool as a person runs it: `velmor-billiard light --driver ID ...`.
# An id the dispatcher does not know is refused with status 2 and the list of known ids (the page
# gets a silent no-op for those; a terminal must not print "ok" for a light nothing switched).
# Every listed id reaches its driver: with an empty configuration each one answers its own
# configuration error (status 1) before any connection, rather than a refusal or "ok".
#   cli_test.sh [VELMOR_BILLIARD_BIN]
set -uo pipefail
bin=${1:-${VELMOR_BILLIARD_BIN:?path of velmor-billiard}}
known=(http_relay tuya mqtt modbus_tcp serial_relay)
list="http_relay, tuya, mqtt, modbus_tcp, serial_relay"
failures=0
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

fail() {
  echo "FAIL: $*"
  echo "  stdout: $(cat "$out")"
  echo "  stderr: $(cat "$err")"
  failures=$((failures + 1))
}

# Run with no display: the terminal tool needs no window.
light() { env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$bin" light "$@" >"$out" 2>"$err"; }

# Unknown ids, including near misses of known ones: byte for byte, as the dispatcher compares.
for case in "zigbee --on" "zigbee --off" "HTTP_RELAY --on" "http_relay  --on" " --on" "Tuya --off"; do
  id=${case% *}
  state=${case##* }
  light --driver "$id" --config '{}' "$state"
  status=$?
  label="--driver \"$id\" $state"
  [ "$status" -eq 2 ] || { fail "$label: exit status $status, expected 2"; continue; }
  [ ! -s "$out" ] || fail "$label: printed on stdout"
  grep -qF "unknown driver \"$id\"" "$err" || fail "$label: stderr does not name the id"
  grep -qF "known drivers: $list" "$err" || fail "$label: stderr does not list the known ids"
done

# Known ids are not refused: each driver rejects the empty configuration itself.
for id in "${known[@]}"; do
  light --driver "$id" --config '{}' --on
  status=$?
  [ "$status" -eq 1 ] || { fail "--driver $id with {}: exit status $status, expected 1 (the driver's error)"; continue; }
  [ -s "$err" ] || fail "--driver $id with {}: no error text"
  grep -q "unknown driver" "$err" && fail "--driver $id: refused as unknown"
done

# --ca-cert hands a PEM file to the driver as its ca_cert: an unreadable certificate is the
# driver's own error before any connection; a missing file or a --config that is no object is a
# usage error.
pem=$(mktemp)
trap 'rm -f "$out" "$err" "$pem"' EXIT
printf 'not a certificate\n' >"$pem"
tls_config='{"broker":"mqtts://127.0.0.1:1","topic":"t"}'
light --driver mqtt --config "$tls_config" --ca-cert "$pem" --on
status=$?
[ "$status" -eq 1 ] || fail "--ca-cert with a bad PEM: exit status $status, expected 1"
grep -qF "Invalid CA certificate: no PEM certificate found" "$err" || fail "--ca-cert with a bad PEM: no certificate error"
for case in "$pem.missing|$tls_config|cannot read $pem.missing" "$pem|[1]|needs --config to be a JSON object"; do
  IFS='|' read -r file config message <<<"$case"
  light --driver mqtt --config "$config" --ca-cert "$file" --on
  status=$?
  [ "$status" -eq 2 ] || fail "--ca-cert $file --config $config: exit status $status, expected 2"
  grep -qF "$message" "$err" || fail "--ca-cert $file --config $config: stderr lacks \"$message\""
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
