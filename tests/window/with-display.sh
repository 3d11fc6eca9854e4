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

# A display number claimed for this run (descriptor 9, which the server and the program inherit,
# holds the claim until they have ended).
. "$here/claim-display.sh"
claim_display || exit 1
# Without -noreset the server starts over whenever its last client leaves, and drops a client that
# connects meanwhile ("could not open display"): a test's short-lived probe ending just as its
# window manager or program connects.
exec xvfb-run -n "$display" -s "-noreset -screen 0 ${ORVANTIX_TEST_SCREEN:-1024x768x24}" "$@"
