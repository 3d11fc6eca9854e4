#!/bin/sh
# Runs a test program under a virtual display of its own. The accessibility bridge stays off (it
# wants a session bus the display does not bring), and the leak checker skips what the font and
# script libraries keep until exit by design.
here=$(cd "$(dirname "$0")" && pwd)
export NO_AT_BRIDGE=1
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec xvfb-run -a -s "-screen 0 1024x768x24" "$@"
