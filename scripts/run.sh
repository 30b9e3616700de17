#!/usr/bin/env bash
# Starts the local velmor-cloud (SQLite, loopback) and the desktop application
# signed in to it. Stopping the application stops the service too.
set -euo pipefail
BUILD=${1:-build}
shift || true
HOST_BIN="$BUILD/host/velmor-billiard"
CLOUD_BIN="$BUILD/cloud/velmor-cloud"

cloud_pid=""
cleanup() { [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null || true; }
trap cleanup EXIT INT TERM

if [ -x "$CLOUD_BIN" ]; then
  if curl -fsS http://127.0.0.1:8787/api/v1/health >/dev/null 2>&1; then
    echo "velmor-cloud is already answering on 127.0.0.1:8787; using it."
  else
    echo "Starting velmor-cloud on http://127.0.0.1:8787 (web build at /billiard/)"
    "$CLOUD_BIN" --listen 127.0.0.1:8787 --web-root "$BUILD/ui-web" &
    cloud_pid=$!
  fi
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running the window under Xvfb (a virtual screen)."
  xvfb-run -a -s "-screen 0 1280x800x24" "$HOST_BIN" "$@"
else
  "$HOST_BIN" "$@"
fi
