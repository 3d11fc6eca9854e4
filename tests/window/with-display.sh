#!/bin/sh
# Runs a test program under a virtual display of its own. The accessibility bridge stays off (it
# wants a session bus the display does not bring), and the sanitizers skip what the web engine,
# the font and the GLib libraries do among themselves.
here=$(cd "$(dirname "$0")" && pwd)
export NO_AT_BRIDGE=1
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export TSAN_OPTIONS="suppressions=$here/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$here/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec xvfb-run -a -s "-screen 0 1024x768x24" "$@"
