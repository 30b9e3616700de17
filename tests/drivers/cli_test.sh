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

# --state reads the light back and switches nothing: "light: on", "off" or "unknown" on stdout,
# the device's failure with status 1. A Shelly's status answer is served from a directory.
www=$(mktemp -d)
trap 'rm -f "$out" "$err" "$pem"; rm -rf "$www"; [ -n "${server:-}" ] && kill "$server" 2>/dev/null' EXIT
mkdir -p "$www/relay"
printf '{"ison":true,"has_timer":false}' >"$www/relay/0"
printf '{"ison":false}' >"$www/relay/1"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$www" "$port" >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && break
  sleep 0.1
done
for case in "0|light: on" "1|light: off"; do
  IFS='|' read -r pin expected <<<"$case"
  light --driver http_relay --config "{\"preset\":\"shelly\",\"url\":\"http://127.0.0.1:$port\",\"pin\":\"$pin\"}" --state
  status=$?
  [ "$status" -eq 0 ] || fail "--state pin $pin: exit status $status, expected 0"
  [ "$(cat "$out")" = "$expected" ] || fail "--state pin $pin: expected \"$expected\""
done
light --driver http_relay --config "{\"url\":\"http://127.0.0.1:$port\"}" --state
[ "$(cat "$out")" = "light: unknown" ] || fail "--state of a generic relay: expected unknown"
light --driver http_relay --config "{\"preset\":\"shelly\",\"url\":\"http://127.0.0.1:$port\",\"pin\":\"7\"}" --state
status=$?
[ "$status" -eq 1 ] || fail "--state of a missing relay: exit status $status, expected 1"
grep -qF "HTTP 404 File not found" "$err" || grep -qF "HTTP 404" "$err" || fail "--state of a missing relay: no HTTP 404"
light --driver modbus_tcp --config '{}' --state
status=$?
[ "$status" -eq 1 ] || fail "--state with {}: exit status $status, expected 1"
grep -qF "Controller IP / host is required" "$err" || fail "--state with {}: not the driver's error"
light --driver zigbee --config '{}' --state
[ $? -eq 2 ] || fail "--state of an unknown id: expected status 2"
light --driver modbus_tcp --config '{}' --on --state
status=$?
[ "$status" -eq 2 ] || fail "--on with --state: exit status $status, expected 2"
grep -qF "give one of --on, --off or --state" "$err" || fail "--on with --state: no usage text"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
