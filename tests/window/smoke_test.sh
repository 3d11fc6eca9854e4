#!/usr/bin/env bash
# The built program's smoke test as CI runs it, in fresh temporary data folders. Needs a display
# (run it through with-display.sh). Usage: smoke_test.sh <program>
set -uo pipefail
program=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$(cd "$(dirname "$0")" && pwd)/../support/checks.sh"
# Compares the file byte for byte: $(cat) would hide a trailing line break.
expect_file() {
    if ! printf '%s' "$2" | cmp -s - "$1"; then
        fail "$1 holds '$(cat "$1" 2>/dev/null)', not '$2'"
    fi
}
pass='{"webview": true, "bridge": true}'

# A folder that does not exist yet is made with its parents.
ORVANTIX_VPN_DATA_DIR="$tmp/a/b" "$program" --smoke-test || fail "exit status $? for a fresh folder"
expect_file "$tmp/a/b/smoke-result.json" "$pass"

# An earlier, longer result is replaced.
printf '%s' '{"webview": false, "bridge": false, "error": "from an earlier run"}' >"$tmp/a/b/smoke-result.json"
ORVANTIX_VPN_DATA_DIR="$tmp/a/b" "$program" --smoke-test || fail "exit status $? over an old file"
expect_file "$tmp/a/b/smoke-result.json" "$pass"

# Without its own folder it refuses, before any window.
for value in unset empty; do
    if [ "$value" = unset ]; then
        env -u ORVANTIX_VPN_DATA_DIR "$program" --smoke-test 2>/dev/null
    else
        ORVANTIX_VPN_DATA_DIR= "$program" --smoke-test 2>/dev/null
    fi
    status=$?
    [ "$status" -eq 1 ] || fail "exit status $status with the variable $value"
done

# A parent that is a file: no result, and still a normal end.
printf 'x' >"$tmp/plain"
ORVANTIX_VPN_DATA_DIR="$tmp/plain/sub" "$program" --smoke-test || fail "exit status $? under a file"
[ ! -e "$tmp/plain/sub" ] || fail "a result appeared under a file"

finish "smoke test"
