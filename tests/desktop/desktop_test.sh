#!/usr/bin/env bash
# The built program as a desktop runs it, started from its build folder as it lies (nothing is
# copied), under a real window manager (jwm), with temporary data and session folders:
#  - it draws the sign-in view of its page, not an error page, and says nothing on standard error
#    of GTK's misuse (criticals, warnings);
#  - on a 768-pixel-high screen its window, frame included, fits the work area, also above a
#    30-pixel panel;
#  - with no tray (no status-notifier host on the session bus, no system tray) closing the window
#    ends the program with 0 and lets the single-instance guard go;
#  - with a system tray (jwm's XEmbed dock, which takes the tray icon) closing hides it and a
#    click on the icon shows it again; a tray that goes away while it is hidden brings it back
#    minimised;
#  - a second start shows its box and ends with 0 once it is dismissed, with a tray and without;
#  - with a status-notifier host the tray's runtime folder goes with a copy ended by SIGTERM, and
#    the one a SIGKILLed copy left is swept by the next start.
#   desktop_test.sh <program> <x_window_probe> <sni_watcher>
# Run it through with-display.sh (at 1366x768) and dbus-run-session.
set -uo pipefail
program=$1
probe=$2
watcher=$3
title="ORVANTIX VPN"
# The sign-in button's colour; a page that did not load has none of it.
accent=f6a236
tmp=$(mktemp -d)
client_pid=
wm_pid=
helper_pid=
stop() {
    local pid=$1
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
}
cleanup() {
    stop "$client_pid"
    stop "$helper_pid"
    stop "$wm_pid"
    rm -rf "$tmp"
}
trap cleanup EXIT
source "$(cd "$(dirname "$0")" && pwd)/../support/checks.sh"
state_is() { [ "$("$probe" state "$title")" = "$1" ]; }
# The sign-in button alone is some 15000 pixels; the logo's accent is a few hundred.
signin_drawn() { [ "$("$probe" pixels "$title" "$accent")" -gt 5000 ]; }
# A child that has ended (a zombie until it is waited for).
exited() { [ ! -d "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }
tray_folders() { find "$XDG_RUNTIME_DIR" -maxdepth 1 -name 'orvantix-tray-*' | sort; }

mkdir -m 700 "$tmp/session"
export XDG_RUNTIME_DIR=$tmp/session ORVANTIX_VPN_DATA_DIR=$tmp/data
printf '<?xml version="1.0"?>\n<JWM/>\n' >"$tmp/no-tray.jwmrc"
# A panel along the bottom, as a laptop's desktop has: its task list and its system tray.
printf '<?xml version="1.0"?>\n<JWM><Tray x="0" y="-1" width="1366" height="30"><TaskList/><Dock/></Tray></JWM>\n' \
    >"$tmp/tray.jwmrc"
# The window's frame lies between the top and `bottom`.
fits_above() {
    local x y width height
    read -r x y width height < <("$probe" frame "$title") || return 1
    [ "$y" -ge 0 ] && [ $((y + height)) -le "$1" ]
}

# True once the window manager serves the display, or has ended (then at once, not after the
# whole wait).
wm_settled() { "$probe" wm || exited "$wm_pid"; }
start_wm() {
    jwm -f "$tmp/$1.jwmrc" 2>>"$tmp/wm.err" &
    wm_pid=$!
    if ! wait_until wm_settled || exited "$wm_pid"; then
        fail "$1: the window manager did not start: $(cat "$tmp/wm.err")"
        return 1
    fi
}
# Starts the client; true once its window is managed and shows the sign-in view.
start_client() {
    echo "== $1" >>"$tmp/client.err"
    "$program" 2>>"$tmp/client.err" &
    client_pid=$!
    wait_until state_is normal || { fail "$1: no window: $(head -c 2000 "$tmp/client.err")"; return 1; }
    wait_until signin_drawn || { fail "$1: no sign-in view"; return 1; }
}
# Starts a helper that prints "ready" once it serves (a tray, a watcher).
start_helper() {
    "$@" >"$tmp/helper.out" 2>>"$tmp/helper.err" &
    helper_pid=$!
    wait_until grep -q ready "$tmp/helper.out" || { fail "$1 did not start: $(cat "$tmp/helper.err")"; return 1; }
}
alive() {
    kill -0 "$client_pid" 2>/dev/null ||
        fail "$1: the client ended on closing its window: $(head -c 2000 "$tmp/client.err")"
}
# Waits for the client to end; true when it ended with `status`.
ended_with() {
    local status=$1 what=$2 rc
    wait_until exited "$client_pid" || { fail "$what: the client still runs"; return 1; }
    wait "$client_pid"
    rc=$?
    client_pid=
    [ "$rc" -eq "$status" ] || { fail "$what: the client ended with $rc: $(head -c 2000 "$tmp/client.err")"; return 1; }
}
# A second start while the client runs: its box, dismissed, ends it with 0.
second_start() {
    local second rc
    "$program" 2>>"$tmp/second.err" &
    second=$!
    wait_until "$probe" close-dialog "$title" || fail "$1: no box at the second start"
    wait_until exited "$second" || { fail "$1: the second copy still runs"; kill "$second"; }
    wait "$second"
    rc=$?
    [ "$rc" -eq 0 ] || fail "$1: the second copy ended with $rc: $(cat "$tmp/second.err")"
    kill -0 "$client_pid" 2>/dev/null || fail "$1: the first copy ended"
}
end_desktop() {
    stop "$client_pid"
    client_pid=
    stop "$helper_pid"
    helper_pid=
    stop "$wm_pid"
    wm_pid=
}

if start_wm no-tray && start_client no-tray; then
    wait_until fits_above 768 || fail "no-tray: the window runs off the screen: $("$probe" frame "$title")"
    second_start no-tray
    "$probe" close "$title" || fail "no-tray: the window could not be closed"
    ended_with 0 "no-tray: close"
    [ -z "$(tray_folders)" ] || fail "no-tray: the close left $(tray_folders)"
    # The guard went with it: the next start is a first copy again, with its window.
    if start_client "no-tray, again"; then
        "$probe" close "$title"
        ended_with 0 "no-tray, again: close"
    fi
fi
end_desktop

if start_wm tray && start_client tray; then
    wait_until fits_above 738 || fail "tray: the window runs under the panel: $("$probe" frame "$title")"
    second_start tray
    "$probe" close "$title" || fail "tray: the window could not be closed"
    wait_until state_is withdrawn || fail "tray: after closing the window is $("$probe" state "$title")"
    alive tray
    # A click on the icon runs its default item, "Открыть ORVANTIX VPN".
    "$probe" click-icon "$title" || fail "tray: no icon in the tray"
    wait_until state_is normal || fail "tray: after a click on the icon the window is $("$probe" state "$title")"
fi
end_desktop

# A tray of the test's own, taken away while the window is hidden.
if start_wm no-tray && start_helper "$probe" tray && start_client "tray gone"; then
    "$probe" close "$title" || fail "tray gone: the window could not be closed"
    wait_until state_is withdrawn || fail "tray gone: after closing the window is $("$probe" state "$title")"
    stop "$helper_pid"
    helper_pid=
    wait_until state_is iconic || fail "tray gone: the window is $("$probe" state "$title")"
    # What is on show now decides: no tray, so a close ends the client.
    "$probe" close "$title"
    ended_with 0 "tray gone: close"
fi
end_desktop

if start_wm no-tray && start_helper "$watcher"; then
    if start_client "status notifier"; then
        [ "$(tray_folders | wc -l)" -eq 1 ] || fail "status notifier: tray folders: $(tray_folders)"
        kill -TERM "$client_pid"
        ended_with 0 "status notifier: SIGTERM"
        [ -z "$(tray_folders)" ] || fail "SIGTERM left $(tray_folders)"
    fi
    if start_client "status notifier, killed"; then
        left=$(tray_folders)
        kill -KILL "$client_pid"
        wait "$client_pid" 2>/dev/null
        client_pid=
        [ -n "$left" ] || fail "status notifier: no tray folder"
        if start_client "status notifier, after the kill"; then
            now=$(tray_folders)
            [ "$(echo "$now" | wc -l)" -eq 1 ] && [ "$now" != "$left" ] ||
                fail "the next start left $left (now: $now)"
        fi
    fi
fi
end_desktop

if grep -E "(CRITICAL|WARNING) \*\*" "$tmp/client.err" "$tmp/second.err" >&2; then
    fail "GTK's complaints on standard error: $(cat "$tmp/client.err")"
fi

finish "desktop test"
