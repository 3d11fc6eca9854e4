#!/usr/bin/env bash
# Autostart with the real launcher, autostart rule program, pkexec and polkitd. A copy that
# stands in for the client, installed beside copies of those programs, switches autostart on and
# off as the unprivileged user orvantix-test (as the page does), and the entry's command line runs
# as the desktop runs it at that user's logon. Each step has a polkit of its own; the user's rule
# is carried from one to the next as the rule program left it.
# - switching on with only the connect action granted (a kept password) is refused and leaves
#   neither entry nor rule, also among as many polkit actions as change polkitd's order of them;
# - switching on (the rule program's own action granted by a rule that stands in for the
#   administrator's password, among as many actions) writes the user's entry and the user's
#   rule, and with that rule alone the logon start in the user's local active session comes up
#   with rights and without a prompt (there is no agent to ask);
# - switching off needs its action granted again (the user's rule is not enough) and removes
#   both, after which the logon start is refused.
#
#   autostart_polkit_test.sh LAUNCHER PROBE POLICY_IN RULE_PROGRAM
# Exits 77 (skip) where it cannot run: not root, no test user, or a part of polkit missing.
set -euo pipefail
source "$(dirname "$0")/../support/polkit/program-folder.sh" "$@"

user_folder "$work/config"
entry="$work/config/autostart/orvantix-vpn.desktop"
rule_name="60-orvantix-vpn-autostart-$uid.rules"
mkdir "$work/kept"
rule="$work/kept/$rule_name"

# switch enable|disable RULES_OPTIONS...: the page's switch as the test user; prints the answer
# and leaves the user's rule, as the rule program left it, in $rule (none when it is gone).
switch() {
    local verb=$1
    shift
    rm -f "$rule"
    "$harness" --action "$policy" "$@" -- bash -c \
        '"$@"; status=$?; cp -p "/etc/polkit-1/rules.d/'"$rule_name"'" "'"$work"'/kept/" 2>/dev/null
         exit $status' switch \
        "${as_user[@]}" PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$work/config" \
            ProgramFiles="$work" "$work/program/orvantix-vpn" --autostart "$verb"
}

# logon DATA RULES_OPTIONS...: the entry's command line as the desktop runs it in the user's
# session; gives the launcher's exit status.
logon() {
    local data=$1
    shift
    user_folder "$data"
    local exec_line
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    [ "$exec_line" = "$launcher --minimized" ] || fail "the entry runs: $exec_line"
    "$harness" --action "$policy" --session "$user" local "$@" -- \
        "${as_user[@]}" PATH=/usr/bin:/bin HOME="$home" DISPLAY=:42 ORVANTIX_VPN_DATA_DIR="$data" \
            $exec_line </dev/null >/dev/null 2>&1
}

for actions in 0 600; do
    out=$(switch enable --grant "$user" YES org.orvantix.vpn.elevate --unused-actions "$actions")
    [ "$out" = '{"ok": false, "error": "Не удалось изменить автозапуск (нужны права администратора)"}' ] ||
        fail "enabling with the connect action among $actions more answered: $out"
    [ ! -e "$entry" ] || fail "a refused enabling left the entry"
    [ ! -e "$rule" ] || fail "a refused enabling wrote the rule"
done

out=$(switch enable --grant "$user" YES org.orvantix.vpn.autostart --unused-actions 600)
[ "$out" = '{"ok": true, "enabled": true}' ] || fail "enabling answered: $out"
[ "$(cat "$entry")" = "[Desktop Entry]
Type=Application
Name=ORVANTIX VPN Autostart
Exec=$launcher --minimized" ] || fail "the entry: $(cat "$entry")"
[ "$(stat -c %u "$entry")" = "$uid" ] || fail "the entry is not the user's"
[ -e "$rule" ] || fail "no rule was written"
[ "$(stat -c %u:%a "$rule")" = "0:644" ] || fail "the rule: $(stat -c %u:%a "$rule")"
grep -qF "\"$user\"" "$rule" || fail "the rule does not name the user"
grep -qF "\"$launcher\"" "$rule" || fail "the rule does not name the launcher"
# Carried to the next steps under its own name, so that switching off finds what it removes.
mkdir "$work/users"
cp -p "$rule" "$work/users/"

status=0
logon "$work/data-on" --rule "$work/users/$rule_name" || status=$?
[ "$status" = 0 ] || fail "the logon start ended with $status"
wait_for "$work/data-on/restarted" || fail "the logon start did not come up"
grep -qx "uid=$uid,$uid,$uid" "$work/data-on/restarted" || fail "the logon start is not the user"
grep -qx "admin=true" "$work/data-on/restarted" ||
    fail "the logon start has not the network rights"
grep -qx "arg=--minimized" "$work/data-on/restarted" || fail "the logon start is not minimized"

out=$(switch disable --rule "$work/users/$rule_name" --session "$user" local)
[ "$out" = '{"ok": false, "error": "Не удалось изменить автозапуск (нужны права администратора)"}' ] ||
    fail "disabling on the user's rule alone answered: $out"
[ -e "$rule" ] || fail "disabling on the user's rule alone removed the rule"
[ -e "$entry" ] || fail "a refused disabling removed the entry"

out=$(switch disable --rule "$work/users/$rule_name" --grant "$user" YES org.orvantix.vpn.autostart)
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
