#!/usr/bin/env bash
# Autostart with the real launcher, pkexec and polkitd. A copy that stands in for the client,
# installed beside a copy of the launcher, switches autostart on and off as the unprivileged user
# orvantix-test (as the page does), and the entry's command line runs as the desktop runs it at
# that user's logon:
# - switching on (granted by a rule that stands in for the administrator's password) writes the
#   user's entry and the user's rule, and with that rule alone the logon start comes up with
#   rights and without a prompt;
# - switching off goes through without that other rule (the user's rule grants it) and removes
#   both, after which the logon start is refused.
#
#   autostart_polkit_test.sh HARNESS LAUNCHER PROBE POLICY_IN
# Exits 77 (skip) where it cannot run: not root, or pkexec, polkitd or dbus-daemon missing.
set -euo pipefail

harness=$1
shift
source "$(dirname "$harness")/program-folder.sh"

rules_with "$work/rules" YES
user_folder "$work/config"
entry="$work/config/autostart/orvantix-vpn.desktop"
rule="$work/rules/60-orvantix-vpn-autostart-$uid.rules"

# switch enable|disable: the page's switch, as the test user; prints the answer.
switch() {
    "$harness" "$work/rules" "$policy" -- \
        "${as_user[@]}" PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$work/config" \
            ProgramFiles="$work" "$work/program/orvantix-vpn" --autostart "$1"
}

# logon DATA: the entry's command line as the desktop runs it in the user's session; gives the
# launcher's exit status.
logon() {
    user_folder "$1"
    local exec_line
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    [ "$exec_line" = "$launcher --minimized" ] || fail "the entry runs: $exec_line"
    "$harness" "$work/rules" "$policy" -- \
        "${as_user[@]}" PATH=/usr/bin:/bin HOME="$home" DISPLAY=:42 ORVANTIX_VPN_DATA_DIR="$1" \
            $exec_line </dev/null >/dev/null 2>&1
}

out=$(switch enable)
[ "$out" = '{"ok": true, "enabled": true}' ] || fail "enabling answered: $out"
[ "$(cat "$entry")" = "[Desktop Entry]
Type=Application
Name=ORVANTIX VPN Autostart
Exec=$launcher --minimized" ] || fail "the entry: $(cat "$entry")"
[ "$(stat -c %u "$entry")" = "$uid" ] || fail "the entry is not the user's"
[ "$(stat -c %u:%a "$rule")" = "0:644" ] || fail "the rule: $(stat -c %u:%a "$rule")"
grep -qF "\"$user\"" "$rule" || fail "the rule does not name the user"
grep -qF "\"$launcher\"" "$rule" || fail "the rule does not name the launcher"

# At logon the user's rule alone grants the launcher: no prompt (there is no agent to ask).
rm "$work/rules/60-test.rules"
status=0
logon "$work/data-on" || status=$?
[ "$status" = 0 ] || fail "the logon start ended with $status"
wait_for "$work/data-on/restarted" || fail "the logon start did not come up"
grep -qx "uid=$uid,$uid,$uid" "$work/data-on/restarted" || fail "the logon start is not the user"
grep -qx "CapAmb:	0000000000003400" "$work/data-on/restarted" ||
    fail "the logon start has not the network rights"
grep -qx "arg=--minimized" "$work/data-on/restarted" || fail "the logon start is not minimized"

out=$(switch disable)
[ "$out" = '{"ok": true, "enabled": false}' ] || fail "disabling answered: $out"
[ ! -e "$rule" ] || fail "the rule is still there"
[ ! -e "$entry" ] || fail "the entry is still there"

# Without the rule, the same start is refused by polkit.
echo "Exec=$launcher --minimized" >"$entry"
status=0
logon "$work/data-off" || status=$?
[ "$status" = 127 ] || fail "without the rule the logon start ended with $status"
[ ! -e "$work/data-off/restarted" ] || fail "without the rule a copy with rights came up"
echo PASS
