#!/usr/bin/env bash
# The real program end to end under a virtual display and a session bus of its own, against the
# demo service: it starts and the page's first calls reach the service; a second copy says so and
# ends with 0; the tray icon's quit item ends the first copy in order, with the last heartbeat.
#   client_e2e_test.sh <program> <stand-in core> <demo service> <test CA> <source folder>
# Run it through with-display.sh and dbus-run-session.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/demo/demo_env.sh"
source "$here/../support/checks.sh"
source "$here/../support/tray-menu.sh"

client_pid=
cleanup() {
    [ -n "$client_pid" ] && kill -9 "$client_pid" 2>/dev/null
    demo_stop
}
trap cleanup EXIT

requested() { grep -q "^$1" "$demo_requests" 2>/dev/null; }
start_lines() { grep -c "Запуск ORVANTIX VPN" "$demo_data/logs/client.log" 2>/dev/null; }

demo_start "$@" || exit 1
printf '%s' demo-session-token >"$demo_data/session.token"

"$demo_program" 2>"$demo_dir/client.err" &
client_pid=$!
wait_until requested "GET /api/vpn/config" || fail "the page's first calls did not reach the service: $(head -c 2000 "$demo_dir/client.err")"
for call in "GET /api/vpn/version" "GET /api/auth/me"; do
    requested "$call" || fail "no $call"
done
[ "$(start_lines)" = 1 ] || fail "start lines: $(start_lines)"

# A second copy, without a display to show its box on (nor a tray), says so on standard error
# and ends with 0 without a log line.
env -u DISPLAY -u WAYLAND_DISPLAY "$demo_program" >/dev/null 2>"$demo_dir/second.err"
status=$?
[ "$status" = 0 ] || fail "second copy: exit status $status"
grep -q "ORVANTIX VPN уже запущен. Откройте его окно на панели задач." "$demo_dir/second.err" ||
    fail "second copy said: $(cat "$demo_dir/second.err")"
[ "$(start_lines)" = 1 ] || fail "the second copy wrote to the log"

# The tray icon's menu as the desktop's tray sees it on the session bus.
if wait_until find_quit_item; then
    choose_quit || fail "the quit item could not be chosen"
    # The shut-down may take the supervisor's, the tester's and the heartbeat's full times.
    for i in $(seq 900); do
        kill -0 "$client_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$client_pid" 2>/dev/null; then
        fail "the client did not end after quit"
    else
        wait "$client_pid"
        status=$?
        client_pid=
        [ "$status" = 0 ] || fail "exit status $status after quit: $(cat "$demo_dir/client.err")"
        last=$(grep "^POST /api/vpn/heartbeat" "$demo_requests" | tail -n 1)
        grep -q '"connected":false' <<<"$last" || fail "last heartbeat: '$last'"
        [ "$(tail -n 1 "$demo_requests")" = "$last" ] || fail "requests after the last heartbeat"
        # The guard went with the process: a new copy (without a display) is not refused.
        env -u DISPLAY -u WAYLAND_DISPLAY "$demo_program" >/dev/null 2>"$demo_dir/third.err"
        grep -q "уже запущен" "$demo_dir/third.err" && fail "the guard outlived the client"
    fi
else
    fail "no tray menu on the session bus"
fi

finish "client end to end"
