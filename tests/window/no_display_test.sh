#!/usr/bin/env bash
# The program without a display, in temporary data and session folders: a second copy says so on
# standard error and ends with 0 without touching the data folder; a first copy cannot open its
# window and ends with 1 and a message; an unusable data folder ends it with 1.
#   no_display_test.sh <program>
set -uo pipefail
program=$1
tmp=$(mktemp -d)
holder=
cleanup() {
    [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
source "$(cd "$(dirname "$0")" && pwd)/../support/checks.sh"
mkdir -m 700 "$tmp/session"
export XDG_RUNTIME_DIR=$tmp/session ORVANTIX_VPN_DATA_DIR=$tmp/data
run() { env -u DISPLAY -u WAYLAND_DISPLAY "$program" "$@" >/dev/null 2>"$tmp/err"; }

run
status=$?
[ "$status" = 1 ] || fail "first copy: exit status $status"
grep -q "нет дисплея" "$tmp/err" || fail "first copy said: $(cat "$tmp/err")"

# Another copy's guard: a shared hold on the guard's lock, as every holder keeps.
rm -rf "$tmp/data"
# The holder becomes `sleep` itself, so that ending it by its id lets the lock go.
lock=$tmp/session/OrvantixVPN.Client.1.lock
(exec 9<>"$lock" && flock -s 9 && touch "$tmp/held" && exec sleep 600) >/dev/null 2>&1 &
holder=$!
for i in $(seq 600); do [ -e "$tmp/held" ] && break; sleep 0.1; done
run --minimized
status=$?
[ "$status" = 0 ] || fail "second copy: exit status $status"
# No display, so no tray either: the box names the task bar.
grep -q "ORVANTIX VPN уже запущен. Откройте его окно на панели задач." "$tmp/err" ||
    fail "second copy said: $(cat "$tmp/err")"
[ ! -e "$tmp/data/logs" ] || fail "the second copy wrote a log"
kill "$holder"
wait "$holder" 2>/dev/null
holder=

# The data folder is a file: the start line cannot be written.
printf 'x' >"$tmp/file"
ORVANTIX_VPN_DATA_DIR=$tmp/file run
status=$?
[ "$status" = 1 ] || fail "data folder a file: exit status $status"

finish "without a display"
