#!/usr/bin/env bash
# Median of sequential switches on loopback: our MQTT and Modbus TCP drivers against libmosquitto
# and libmodbus, measured in the same run. Usage: run.sh BUILD_DIR [SWITCHES]
set -euo pipefail
BUILD=${1:-build}
exec "$BUILD/bench/drivers_blocking/bench_drivers_blocking" "${2:-${VELMOR_BENCH_ROUNDS:-1000}}"
