#!/bin/sh
# The pinned TypeScript compiler, in one run, over the declarations and the
# uses of them and the C++ writers' samples typed by them:
# check_tsc.sh TSC DECLARATIONS BINDGEN SAMPLES (SAMPLES is written by BINDGEN).
# Exit 77 (skipped) without the compiler, unless CI=true.
tsc=$1
declarations=$2
bindgen=$3
samples=$4
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$tsc" ] || ! command -v node >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "the front end's TypeScript compiler is missing ($tsc): run scripts/setup" >&2
    exit 1
  fi
  echo "skipped: the front end's TypeScript compiler is missing ($tsc); scripts/setup installs it"
  exit 77
fi
"$bindgen" --samples "$samples" "$declarations" || exit 1
files="\"$declarations\", \"$here/usage.ts\", \"$here/usage_mutations.ts\", \"$samples\""
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '{ "extends": "%s", "files": [%s] }\n' "$here/tsconfig.json" "$files" >"$tmp/tsconfig.json"
node "$tsc" --noEmit --strict -p "$tmp/tsconfig.json"
