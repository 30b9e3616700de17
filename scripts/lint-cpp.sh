#!/usr/bin/env bash
# The C++ half of `make lint`: clang-format's check over every C++ file in the repository, then
# clang-tidy with the committed .clang-tidy files over the main build's translation units (host,
# cloud, common, tests, tools; the build's compile_commands.json says how each is compiled).
#
# With TIDY_SINCE=REV set, clang-tidy looks only at the units that changed since REV and those
# that include a header that changed, directly or through other headers (all of them when a
# .clang-tidy file changed; scripts/tidy-units.mjs asks the compiler for each unit's headers): a
# unit that pulls in Boost.Beast takes clang-tidy most of a minute, which two cores cannot afford
# for all.
#
#   scripts/lint-cpp.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}
format=${CLANG_FORMAT:-clang-format-16}
tidy=${CLANG_TIDY:-clang-tidy-16}

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
echo "clang-format: checking ${#sources[@]} files"
"$format" --dry-run --Werror "${sources[@]}"

db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "lint: $db is missing; configure the build first (make $build/build.ninja)" >&2
  exit 2
fi
mapfile -t units < <(node -e '
  const root = process.cwd() + "/";
  const units = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))
    .map((e) => e.file)
    .filter((f) => f.startsWith(root) && /^(common|host|cloud|tests|tools)\//.test(f.slice(root.length)))
    .map((f) => f.slice(root.length));
  console.log([...new Set(units)].sort().join("\n"));' "$db")

if [ -n "${TIDY_SINCE:-}" ]; then
  mapfile -t changed < <(git diff --name-only "$TIDY_SINCE" -- '*.cpp' '*.h' '*.clang-tidy')
  if printf '%s\n' "${changed[@]}" | grep -q 'clang-tidy$'; then
    echo "clang-tidy: a .clang-tidy file changed since $TIDY_SINCE, so every unit is checked"
  else
    total=${#units[@]}
    # The units that include a changed file however deeply, as the compiler finds their headers.
    mapfile -t units < <(printf '%s\n' "${changed[@]}" |
      node scripts/tidy-units.mjs "$db" "$jobs" "${units[@]}")
    echo "clang-tidy: ${#units[@]} of $total units include what changed since $TIDY_SINCE"
  fi
fi
[ "${#units[@]}" -gt 0 ] || exit 0

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# The build is GCC's; clang reads the same commands with what it needs for this library:
# C++23 under its clang 16 name, the concepts level that libstdc++ 12 asks for before it offers
# std::expected (set in a header, where replacing a predefined macro is not diagnosed), and the
# completion-token workaround for Beast that the clang builds use. GCC's own warning options
# are unknown to clang, which -Werror (CI's builds) would make errors.
printf '#undef __cpp_concepts\n#define __cpp_concepts 202002L\n' > "$logs/prelude.h"
args=(-p "$build" --quiet --warnings-as-errors='*' --checks=-clang-diagnostic-unknown-warning-option
  --extra-arg=-Wno-unknown-warning-option --extra-arg=-std=c++2b --extra-arg=-include --extra-arg="$logs/prelude.h"
  --extra-arg=-DBOOST_BEAST_ASYNC_TPARAM1=typename)
echo "clang-tidy: checking ${#units[@]} units on $jobs cores"
export tidy logs
printf '%s\n' "${units[@]}" |
  xargs -P "$jobs" -I{} bash -c 'log="$logs/$(echo "{}" | tr / _).log"
    "$tidy" "$@" "{}" > "$log" 2>&1 || mv "$log" "$log.failed"' _ "${args[@]}"

failed=("$logs"/*.failed)
if [ -e "${failed[0]}" ]; then
  for log in "${failed[@]}"; do grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log"; done
  echo "clang-tidy: ${#failed[@]} of ${#units[@]} units have findings" >&2
  exit 1
fi
echo "clang-tidy: no findings"
