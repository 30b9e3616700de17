#!/usr/bin/env bash
# Checks the two Debian packages the way a hall or a server gets them: lintian on both, then (as
# root) install them, read both programs' help, version and manual pages, start the installed
# velmor-cloud with its unit's own command line and ask it for the API and the web build, drive
# the installed desktop program (its sign-in screen, private files checked as another login, one
# window, a backup, the machine's server setting pointing it at that velmor-cloud), and remove both
# again, leaving nothing of theirs but configuration, which a purge then takes.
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
# Tags a hall PC's packages must not earn back: no manual page, no hardening.
tags=$(lintian -I --tag-display-limit 0 "$billiard_deb" "$cloud_deb" 2>/dev/null || true)
if grep -E 'no-manual-page|hardening-no-' <<<"$tags"; then fail "lintian reports a missing manual page or hardening"; fi

# What the packages carry: no debug information, the files a desktop and a server look for.
billiard_files=$(dpkg-deb -c "$billiard_deb")
cloud_files=$(dpkg-deb -c "$cloud_deb")
billiard_info=$(dpkg-deb -I "$billiard_deb")
grep -q ' ./usr/share/applications/app.velmor.billiard.desktop$' <<<"$billiard_files" || fail "no desktop entry"
grep -q ' ./usr/share/icons/hicolor/256x256/apps/app.velmor.billiard.png$' <<<"$billiard_files" || fail "no 256 px icon"
grep -q ' ./usr/share/velmor-cloud/web/index.html$' <<<"$cloud_files" || fail "no web build"
grep -q '^ Depends: .*libwebkit2gtk-4.1' <<<"$billiard_info" || fail "velmor-billiard does not depend on WebKitGTK"
grep -q ' ./usr/share/man/man1/velmor-billiard.1.gz$' <<<"$billiard_files" || fail "no manual page for velmor-billiard"
grep -q ' ./usr/share/man/man1/velmor-cloud.1.gz$' <<<"$cloud_files" || fail "no manual page for velmor-cloud"
grep -q ' ./etc/velmor-billiard/server$' <<<"$billiard_files" || fail "no machine-wide server setting"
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
serverfile=/etc/velmor-billiard/server
work=$(mktemp -d)
cloud_pid=""
state_created=""
# Another login on the same PC, which must read none of the hall's files.
other_user=velmor-pkgcheck-other
user_created=""
cleanup() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
  [ -n "$state_created" ] && rm -rf /var/lib/velmor-cloud
  [ -n "$user_created" ] && userdel "$other_user" >/dev/null 2>&1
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

say "help, version and manual pages of both programs, without a window"
for program in velmor-billiard velmor-cloud; do
  env -u DISPLAY -u WAYLAND_DISPLAY "/usr/bin/$program" --help >"$work/$program.help" 2>"$work/$program.help-err" ||
    { cat "$work/$program.help-err"; fail "$program --help"; }
  [ -s "$work/$program.help-err" ] && { cat "$work/$program.help-err"; fail "$program --help wrote to standard error"; }
  grep -q "backup FILE" "$work/$program.help" || fail "$program --help does not describe backup"
  [ "$(env -u DISPLAY "/usr/bin/$program" --version)" = "$program 0.1.0" ] || fail "$program --version"
  page=/usr/share/man/man1/$program.1.gz
  [ -f "$page" ] || fail "no manual page $page"
  zcat "$page" | grep -q "^\.TH ${program^^} 1" || fail "$page is no manual page of $program"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$warnings"; fail "$page has roff warnings"; }
  fi
done
for word in restore light serial-ports check --automation; do
  grep -q -- "$word" "$work/velmor-billiard.help" || fail "velmor-billiard --help does not name $word"
done
for flag in --listen --db --web-root --require-verification --smtp-url --mail-from --cors-origin --tls-cert --tls-key \
  --ping-interval --ping-timeout --join-timeout --register-limit --login-limit --verify-limit --hash-threads --hash-queue \
  --trusted-proxy; do
  grep -q -- "^  $flag " "$work/velmor-cloud.help" || fail "velmor-cloud --help does not describe $flag"
done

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

say "the installed desktop program: sign-in screen, private files, one window, backup, the machine's server"
if ! id "$other_user" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin "$other_user"
  user_created=1
fi
# The machine's setting as an owner types an address: host and port, no scheme, no path.
printf '# set by the package check\n127.0.0.1:%s\n' "$port" >"$serverfile"
VELMOR_BILLIARD_BIN=/usr/bin/velmor-billiard VELMOR_OTHER_USER="$other_user" VELMOR_PACKAGE_CLOUD="$base" \
  npx vitest run --config packaging/vitest.config.ts

say "velmor-cloud backup of its running store, restored as the README says"
register() {
  curl -fsS -o /dev/null -H 'Content-Type: application/json' "$base/api/v1/auth/register" \
    -d "{\"name\":\"Owner\",\"email\":\"$1\",\"password\":\"long-password\",\"businessName\":\"Hall\",\"currency\":\"KZT\",\"businessType\":\"billiard\"}"
}
login_status() {
  curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' "$base/api/v1/auth/login" \
    -d "{\"email\":\"$1\",\"password\":\"long-password\"}"
}
register before-backup@hall.example || fail "registration before the backup"
/usr/bin/velmor-cloud backup "$work/cloud-backup.db" --db "${setting[VELMOR_CLOUD_DB]}" || fail "velmor-cloud backup"
[ "$(stat -c %a "$work/cloud-backup.db")" = 600 ] || fail "the cloud's backup is readable by others"
register after-backup@hall.example || fail "registration after the backup"
kill "$cloud_pid"
wait "$cloud_pid" || true
cloud_pid=""
store=${setting[VELMOR_CLOUD_DB]#sqlite:}
store_dir=$(dirname "$store")
mkdir -p "$store_dir/before-restore" && sh -c "mv '$store'* '$store_dir/before-restore/'"
install -m 600 -o "$(stat -c %u "$store_dir/")" -g "$(stat -c %g "$store_dir/")" "$work/cloud-backup.db" "$store"
"${argv[@]}" >"$work/cloud-restored.log" 2>&1 &
cloud_pid=$!
for _ in $(seq 1 100); do
  curl -fsS "$base/api/v1/health" >/dev/null 2>&1 && break
  kill -0 "$cloud_pid" 2>/dev/null || { cat "$work/cloud-restored.log"; fail "velmor-cloud ended on the restored store"; }
  sleep 0.1
done
[ "$(login_status before-backup@hall.example)" = 200 ] || fail "the account in the backup cannot sign in after the restore"
[ "$(login_status after-backup@hall.example)" = 401 ] || fail "the restore did not take the store back to the backup"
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
    [ "$path" = "$envfile" ] || [ "$path" = "$serverfile" ] && continue
    left+=("$path")
  done <"$work/$pkg.files"
done
((${#left[@]} == 0)) || fail "left behind after dpkg -r: ${left[*]}"
[ -f "$envfile" ] || fail "the settings file went with dpkg -r"
[ -f "$serverfile" ] || fail "the machine's server setting went with dpkg -r"
say "purging both packages"
dpkg -P velmor-billiard velmor-cloud >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg -P"; }
[ ! -e "$serverfile" ] && [ ! -e "$envfile" ] || fail "configuration left after the purge"
say "ok: installed, ran, removed and purged; the store in /var/lib/velmor-cloud stays until deleted by hand"
