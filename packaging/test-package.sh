#!/usr/bin/env bash
# Checks the two Debian packages the way a hall or a server gets them: lintian on both, then (as
# root) install them, drive the installed desktop program to its sign-in screen, start the
# installed velmor-cloud with its unit's own command line and ask it for the API and the web
# build, and remove both again, leaving nothing of theirs but configuration.
#   bash packaging/test-package.sh BUILD_DIR      (after `make package`)
set -euo pipefail

BUILD=${1:-build}
SRC=$(cd "$(dirname "$0")/.." && pwd)
cd "$SRC"
say() { printf 'test-package: %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }

shopt -s nullglob
billiard_debs=("$BUILD"/packages/velmor-billiard_*.deb)
cloud_debs=("$BUILD"/packages/velmor-cloud_*.deb)
shopt -u nullglob
((${#billiard_debs[@]} == 1 && ${#cloud_debs[@]} == 1)) || fail "expected one velmor-billiard and one velmor-cloud package in $BUILD/packages (run make package)"
billiard_deb=$(realpath "${billiard_debs[0]}")
cloud_deb=$(realpath "${cloud_debs[0]}")

say "lintian $(basename "$billiard_deb") $(basename "$cloud_deb")"
lintian --fail-on error --tag-display-limit 0 "$billiard_deb" "$cloud_deb"

# What the packages carry: no debug information, the files a desktop and a server look for.
billiard_files=$(dpkg-deb -c "$billiard_deb")
cloud_files=$(dpkg-deb -c "$cloud_deb")
billiard_info=$(dpkg-deb -I "$billiard_deb")
grep -q ' ./usr/share/applications/app.velmor.billiard.desktop$' <<<"$billiard_files" || fail "no desktop entry"
grep -q ' ./usr/share/icons/hicolor/256x256/apps/app.velmor.billiard.png$' <<<"$billiard_files" || fail "no 256 px icon"
grep -q ' ./usr/share/velmor-cloud/web/index.html$' <<<"$cloud_files" || fail "no web build"
grep -q '^ Depends: .*libwebkit2gtk-4.1' <<<"$billiard_info" || fail "velmor-billiard does not depend on WebKitGTK"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate packaging/billiard/app.velmor.billiard.desktop; fi
appstreamcli validate --no-net --pedantic "$BUILD/packaging/generated/app.velmor.billiard.metainfo.xml" >/dev/null ||
  appstreamcli validate --no-net "$BUILD/packaging/generated/app.velmor.billiard.metainfo.xml"

if [ "$(id -u)" -ne 0 ]; then
  say "not root: skipping the install, run and removal of the packages (run as root or in CI for them)"
  exit 0
fi

for pkg in velmor-billiard velmor-cloud; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$pkg is installed on this machine already; this check installs and removes its own copy"
  fi
done

unit=/lib/systemd/system/velmor-cloud.service
envfile=/etc/velmor-cloud/velmor-cloud.env
work=$(mktemp -d)
cloud_pid=""
state_created=""
cleanup() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
  [ -n "$state_created" ] && rm -rf /var/lib/velmor-cloud
  dpkg -P velmor-billiard velmor-cloud >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

say "installing both packages"
export DEBIAN_FRONTEND=noninteractive
# apt installs what the packages depend on; where nothing is missing it only unpacks them.
if ! dpkg -i "$billiard_deb" "$cloud_deb" >"$work/dpkg.log" 2>&1; then
  apt-get install -y -qq --no-install-recommends -f >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
fi
for pkg in velmor-billiard velmor-cloud; do
  dpkg-query -W -f='${Status}' "$pkg" | grep -q 'install ok installed' || { cat "$work/dpkg.log"; fail "$pkg did not install"; }
  dpkg -L "$pkg" >"$work/$pkg.files"
done
[ -x /usr/bin/velmor-billiard ] && [ -x /usr/bin/velmor-cloud ] || fail "the programs are not in /usr/bin"
for program in /usr/bin/velmor-billiard /usr/bin/velmor-cloud; do
  sections=$(readelf -S --wide "$program")
  if grep -q '\.debug_info' <<<"$sections"; then fail "$program carries debug information"; fi
done

if command -v systemd-analyze >/dev/null; then
  say "systemd-analyze verify $unit"
  # It reads the unit offline; where no systemd runs it still judges the unit's own settings.
  systemd-analyze verify "$unit" 2>&1 | tee "$work/verify.log"
  if grep -q 'velmor-cloud.service' "$work/verify.log"; then fail "systemd-analyze found fault with the unit"; fi
else
  say "systemd-analyze is not here: the unit was not verified"
fi
# Where systemd runs, the package started the service: stop it, the check starts its own.
if [ -d /run/systemd/system ]; then systemctl stop velmor-cloud.service 2>/dev/null || true; fi

say "the installed desktop program reaches the sign-in screen"
VELMOR_BILLIARD_BIN=/usr/bin/velmor-billiard npx vitest run --config packaging/vitest.config.ts

say "the installed velmor-cloud, started with its unit's command line"
# The unit's ExecStart, expanded as systemd does: ${NAME} is one argument, $NAME is split at
# spaces into as many as it holds.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$exec_start" ] || fail "the unit has no ExecStart"
declare -A setting=()
while IFS= read -r line; do
  [[ "$line" =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] && setting[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
done <"$envfile"
listen=${setting[VELMOR_CLOUD_LISTEN]:-}
port=${listen##*:}
# The settings' address, unless something on this machine already listens there.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  setting[VELMOR_CLOUD_LISTEN]="127.0.0.1:$port"
  say "port ${listen##*:} is taken here: listening on $port instead"
fi
argv=()
read -r -a words <<<"$exec_start"
for w in "${words[@]}"; do
  if [[ "$w" =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
    argv+=("${setting[${BASH_REMATCH[1]}]:-}")
  elif [[ "$w" =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    read -r -a split <<<"${setting[${BASH_REMATCH[1]}]:-}"
    argv+=("${split[@]}")
  else
    argv+=("$w")
  fi
done
say "${argv[*]}"
# systemd makes the state directory (StateDirectory=) before it starts the service.
if [ ! -d /var/lib/velmor-cloud ]; then
  mkdir -p /var/lib/velmor-cloud
  state_created=1
fi
"${argv[@]}" >"$work/cloud.log" 2>&1 &
cloud_pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  curl -fsS "$base/api/v1/health" >"$work/health" 2>/dev/null && break
  kill -0 "$cloud_pid" 2>/dev/null || { cat "$work/cloud.log"; fail "velmor-cloud ended"; }
  sleep 0.1
done
grep -q '"status":"ok"' "$work/health" || { cat "$work/cloud.log"; fail "/api/v1/health did not answer"; }
curl -fsS "$base/billiard/" | grep -qi '<html' || fail "/billiard/ did not serve the web build"
say "velmor-cloud answers /api/v1/health and serves /billiard/"
say "velmor-cloud backup of its running store"
/usr/bin/velmor-cloud backup "$work/cloud-backup.db" --db "${setting[VELMOR_CLOUD_DB]}" || fail "velmor-cloud backup"
kill "$cloud_pid"
wait "$cloud_pid" || true
cloud_pid=""

say "removing both packages"
dpkg -r velmor-billiard velmor-cloud >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
dpkg-query -W -f='${Status}\n' velmor-cloud | grep -q 'config-files' || fail "velmor-cloud's configuration did not stay"
left=()
for pkg in velmor-billiard velmor-cloud; do
  while IFS= read -r path; do
    [ -d "$path" ] && continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    [ "$path" = "$envfile" ] && continue
    left+=("$path")
  done <"$work/$pkg.files"
done
((${#left[@]} == 0)) || fail "left behind after dpkg -r: ${left[*]}"
[ -f "$envfile" ] || fail "the settings file went with dpkg -r"
say "ok: installed, ran and removed; only $envfile is left until purge"
