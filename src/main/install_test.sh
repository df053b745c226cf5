#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the installed tree
# elsewhere, and starts it away from the build tree: the application must find
# its vector module beside itself and answer one database round trip over the
# loopback bridge. Without the installed module it must say where it looked.
#   install_test.sh <build folder>
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/bc-install-test-XXXXXX)
# As root the database server runs as postgres, which must pass through here.
chmod 0711 "$work"
app_pid=
cleanup() {
  if [[ -n $app_pid ]] && kill -0 "$app_pid" 2>/dev/null; then
    kill -KILL "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "install test: $*" >&2; [[ -f $work/out.log ]] && sed 's/^/  app: /' "$work/out.log" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || die "cmake --install failed: $(cat "$work/install.log")"
mv "$work/prefix" "$work/moved"
app=$work/moved/bin/brindlecourt
[[ -x $app ]] || die "no executable at bin/brindlecourt"
[[ -f $work/moved/lib/brindlecourt/vector.so ]] || die "no module at lib/brindlecourt/vector.so"

# Hides the build folder from the application when a private mount namespace
# is available (root); otherwise the run below still starts outside it.
hide=()
if unshare --mount --propagation private true 2>/dev/null; then
  hide=(unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs "$0" && exec "$@"' "$build")
fi

# Starts the installed application with its folders under $work/$1 and waits
# (bounded) for the address it prints; sets $base to the main window's folder.
start_app() {
  local home=$work/$1
  mkdir -p "$home/run" && chmod 0700 "$home/run"
  # There before the loop below reads it: the child's own redirection may come
  # after the first read, and a read of a missing file would end the script.
  : >"$work/out.log"
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_STATE_HOME="$home/state" \
      APP_DATA_DIR="$home/data" "${hide[@]}" "$app" >"$work/out.log" 2>&1 &
  app_pid=$!
  base=
  for _ in $(seq 1 600); do
    base=$(sed -n 's|.*open the main window at \(http://127\.0\.0\.1:[0-9]*/w/[^/]*/\).*|\1|p' "$work/out.log" | head -n1)
    [[ -n $base ]] && return 0
    kill -0 "$app_pid" 2>/dev/null || die "the application ended before printing its address"
    sleep 0.1
  done
  die "no address within 60 s"
}

stop_app() {
  kill -TERM "$app_pid" 2>/dev/null || true
  for _ in $(seq 1 300); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$app_pid" 2>/dev/null && die "the application did not end within 30 s of SIGTERM"
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}

invoke() {
  curl -sS --max-time 60 -X POST -H 'Content-Type: application/json' --data '{}' "${base}invoke/$1"
}

start_app ok
reply=$(invoke probe_db_embedded) || die "probe_db_embedded did not answer"
[[ $reply == '{"ok":{"version":"PostgreSQL 15.'* ]] || die "unexpected probe reply: $reply"
[[ $reply =~ \"tableCount\":([0-9]+) ]] && (( BASH_REMATCH[1] > 0 )) || die "no tables in: $reply"
stop_app
[[ -f $work/ok/data/db/lib/vector.so ]] || die "the server did not get the installed module"
cmp -s "$work/ok/data/db/lib/vector.so" "$work/moved/lib/brindlecourt/vector.so" || die "the server's module is not the installed one"

# Without its module the installed application never falls back to the build's.
rm "$work/moved/lib/brindlecourt/vector.so"
start_app missing
reply=$(invoke probe_db_embedded) || die "probe_db_embedded did not answer without the module"
[[ $reply == *"the vector module is missing at $work/moved/lib/brindlecourt/vector.so"* ]] ||
  die "unexpected reply without the module: $reply"
stop_app
echo "install test: passed"
