#!/bin/sh
# Runs a test program under a virtual display of its own (1024x768, or ORVANTIX_TEST_SCREEN such
# as 1366x768x24). The accessibility bridge stays off (it
# wants a session bus the display does not bring), and the sanitizers skip what the web engine,
# the font and the GLib libraries do among themselves.
here=$(cd "$(dirname "$0")" && pwd)
export NO_AT_BRIDGE=1
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export TSAN_OPTIONS="suppressions=$here/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$here/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# xvfb-run -a only looks for a display number without a server, so two runs that start together
# can pick the same one, and the later one's program then meets the other's server and cookie.
# Each run claims its number with a lock held (through descriptor 9, which the server and the
# program inherit) until they have ended; numbers with a server of someone else's are skipped.
claims=/tmp/orvantix-displays
mkdir -p "$claims" 2>/dev/null && chmod 1777 "$claims" 2>/dev/null
n=99
while :; do
    n=$((n + 1))
    if [ "$n" -gt 999 ]; then
        echo "with-display: no free display number" >&2
        exit 1
    fi
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    { exec 9>"$claims/$n.lock"; } 2>/dev/null || continue
    flock -n 9 && break
done
# Without -noreset the server starts over whenever its last client leaves, and drops a client that
# connects meanwhile ("could not open display"): a test's short-lived probe ending just as its
# window manager or program connects.
exec xvfb-run -n "$n" -s "-noreset -screen 0 ${ORVANTIX_TEST_SCREEN:-1024x768x24}" "$@"
