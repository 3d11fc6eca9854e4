#!/usr/bin/env bash
# The real program end to end under a virtual display and a session bus of its own, against the
# demo service, once for each state of its log file (usable, a FIFO, mode 000): its window comes
# up and the page's first calls reach the service; a log file it cannot use sends the records to
# standard error, with the reason said there once; the tray icon's quit item ends it in order,
# with the last heartbeat and exit status 0. With the usable log, a second copy also says so and
# ends with 0.
#   client_e2e_test.sh <program> <stand-in core> <demo service> <test CA> <source folder>
#                      <x_window_probe>
# Run it through with-display.sh and dbus-run-session.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
probe=$6
source "$here/../support/demo/demo_env.sh"
source "$here/../support/checks.sh"
source "$here/../support/tray-menu.sh"

client_pid=
cleanup() {
    [ -n "$client_pid" ] && kill -9 "$client_pid" 2>/dev/null
    demo_stop
}
trap cleanup EXIT

# Requests of the current run: those after the first $seen lines of the service's log.
seen=0
requests() { tail -n +$((seen + 1)) "$demo_requests" 2>/dev/null; }
# Not grep -q: an early end would fail the pipe (pipefail) with the match found.
requested() { requests | grep "^$1" >/dev/null; }
start_lines() { grep -c "Запуск ORVANTIX VPN" "$1" 2>/dev/null; }
window_shown() { "$probe" shown "ORVANTIX VPN"; }
why_line="записи журнала идут сюда, а не в файл"

demo_start "$@" || exit 1
printf '%s' demo-session-token >"$demo_data/session.token"
log=$demo_data/logs/client.log
# Root opens a file of mode 000 all the same: its copy runs without the rights that let it.
as_user=()
states=(file fifo "mode 000")
if [ "$(id -u)" = 0 ]; then
    as_user=(setpriv --bounding-set=-dac_override,-dac_read_search --)
    if ! "${as_user[@]}" true 2>/dev/null; then
        echo "mode 000 left out: root's rights cannot be dropped here"
        as_user=()
        states=(file fifo)
    fi
fi

make_log() {
    rm -rf "$demo_data/logs"
    mkdir -m 700 "$demo_data/logs"
    case $1 in
    fifo) mkfifo -m 600 "$log" ;;
    "mode 000") touch "$log" && chmod 000 "$log" ;;
    esac
}
stop_client() {
    kill -9 "$client_pid" 2>/dev/null
    wait "$client_pid" 2>/dev/null
    client_pid=
}

for state in "${states[@]}"; do
    make_log "$state" || { fail "$state: the log file could not be made"; continue; }
    seen=$(wc -l <"$demo_requests" 2>/dev/null || echo 0)
    err=$demo_dir/client-${state// /-}.err

    runner=()
    [ "$state" = "mode 000" ] && runner=("${as_user[@]}")
    "${runner[@]}" "$demo_program" 2>"$err" &
    client_pid=$!
    if ! wait_until requested "GET /api/vpn/config"; then
        fail "$state: the page's first calls did not reach the service: $(head -c 2000 "$err")"
        stop_client
        continue
    fi
    for call in "GET /api/vpn/version" "GET /api/auth/me"; do
        requested "$call" || fail "$state: no $call"
    done
    wait_until window_shown || fail "$state: no window on the screen"

    if [ "$state" = file ]; then
        [ "$(start_lines "$log")" = 1 ] || fail "start lines: $(start_lines "$log")"
        grep -q "$why_line" "$err" && fail "a usable log file was not used: $(cat "$err")"

        # A second copy, without a display to show its box on (nor a tray), says so on standard
        # error and ends with 0 without a log line.
        env -u DISPLAY -u WAYLAND_DISPLAY "$demo_program" >/dev/null 2>"$demo_dir/second.err"
        status=$?
        [ "$status" = 0 ] || fail "second copy: exit status $status"
        grep -q "ORVANTIX VPN уже запущен. Откройте его окно на панели задач." \
            "$demo_dir/second.err" || fail "second copy said: $(cat "$demo_dir/second.err")"
        [ "$(start_lines "$log")" = 1 ] || fail "the second copy wrote to the log"
    else
        # The records on standard error, after one line that names the file and says why.
        [ "$(grep -c "$why_line" "$err")" = 1 ] ||
            fail "$state: the reason was not said once: $(head -c 2000 "$err")"
        grep "$why_line" "$err" | grep -F "$log" >/dev/null || fail "$state: the reason names no file"
        [ "$(start_lines "$err")" = 1 ] || fail "$state: no start line on standard error"
        case $state in
        fifo) [ -p "$log" ] || fail "fifo: the FIFO was replaced" ;;
        *) [ ! -s "$log" ] || fail "$state: the file was written" ;;
        esac
    fi

    # The tray icon's menu as the desktop's tray sees it on the session bus.
    if ! wait_until find_quit_item; then
        fail "$state: no tray menu on the session bus"
        stop_client
        continue
    fi
    choose_quit || fail "$state: the quit item could not be chosen"
    # The shut-down may take the supervisor's, the tester's and the heartbeat's full times.
    for i in $(seq 900); do
        kill -0 "$client_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$client_pid" 2>/dev/null; then
        fail "$state: the client did not end after quit"
        stop_client
        continue
    fi
    wait "$client_pid"
    status=$?
    client_pid=
    [ "$status" = 0 ] || fail "$state: exit status $status after quit: $(cat "$err")"
    last=$(requests | grep "^POST /api/vpn/heartbeat" | tail -n 1)
    grep -q '"connected":false' <<<"$last" || fail "$state: last heartbeat: '$last'"
    [ "$(requests | tail -n 1)" = "$last" ] || fail "$state: requests after the last heartbeat"

    if [ "$state" = file ]; then
        # The guard went with the process: a new copy (without a display) is not refused.
        env -u DISPLAY -u WAYLAND_DISPLAY "$demo_program" >/dev/null 2>"$demo_dir/third.err"
        grep -q "уже запущен" "$demo_dir/third.err" && fail "the guard outlived the client"
    fi
done

finish "client end to end"
