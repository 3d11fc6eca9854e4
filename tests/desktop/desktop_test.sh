#!/usr/bin/env bash
# The built program as a desktop runs it, started from its build folder as it lies (nothing is
# copied), under a real window manager (jwm), with temporary data and session folders:
#  - it draws the sign-in view of its page, not an error page;
#  - with no tray (no status-notifier host on the session bus, no system tray) closing the window
#    leaves it with the window manager, minimised, and the program runs on;
#  - with a system tray (jwm's XEmbed dock, which takes the tray icon) closing hides it as before.
#   desktop_test.sh <program> <x_window_probe>
# Run it through with-display.sh and dbus-run-session.
set -uo pipefail
program=$1
probe=$2
title="ORVANTIX VPN"
# The sign-in button's colour; a page that did not load has none of it.
accent=f6a236
tmp=$(mktemp -d)
client_pid=
wm_pid=
stop() {
    local pid=$1
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
}
cleanup() {
    stop "$client_pid"
    stop "$wm_pid"
    rm -rf "$tmp"
}
trap cleanup EXIT
source "$(cd "$(dirname "$0")" && pwd)/../support/checks.sh"
state_is() { [ "$("$probe" state "$title")" = "$1" ]; }
# The sign-in button alone is some 15000 pixels; the logo's accent is a few hundred.
signin_drawn() { [ "$("$probe" pixels "$title" "$accent")" -gt 5000 ]; }

mkdir -m 700 "$tmp/session"
export XDG_RUNTIME_DIR=$tmp/session ORVANTIX_VPN_DATA_DIR=$tmp/data
printf '<?xml version="1.0"?>\n<JWM/>\n' >"$tmp/no-tray.jwmrc"
printf '<?xml version="1.0"?>\n<JWM><Tray x="0" y="-1" height="32"><Dock/></Tray></JWM>\n' \
    >"$tmp/tray.jwmrc"

# Starts the window manager with its configuration, then the client; true once the client's
# window is managed and shows the sign-in view.
start_desktop() {
    jwm -f "$tmp/$1.jwmrc" 2>>"$tmp/wm.err" &
    wm_pid=$!
    wait_until "$probe" wm || { fail "$1: the window manager did not start: $(cat "$tmp/wm.err")"; return 1; }
    "$program" 2>>"$tmp/client.err" &
    client_pid=$!
    wait_until state_is normal || { fail "$1: no window: $(head -c 2000 "$tmp/client.err")"; return 1; }
    wait_until signin_drawn || { fail "$1: no sign-in view"; return 1; }
}
alive() {
    kill -0 "$client_pid" 2>/dev/null ||
        fail "$1: the client ended on closing its window: $(head -c 2000 "$tmp/client.err")"
}
end_desktop() {
    stop "$client_pid"
    client_pid=
    stop "$wm_pid"
    wm_pid=
}

if start_desktop no-tray; then
    "$probe" close "$title" || fail "no-tray: the window could not be closed"
    wait_until state_is iconic || fail "no-tray: after closing the window is $("$probe" state "$title")"
    alive no-tray
fi
end_desktop

if start_desktop tray; then
    "$probe" close "$title" || fail "tray: the window could not be closed"
    wait_until state_is withdrawn || fail "tray: after closing the window is $("$probe" state "$title")"
    alive tray
fi
end_desktop

finish "desktop test"
