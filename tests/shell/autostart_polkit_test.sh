#!/usr/bin/env bash
# Autostart with the real launcher, autostart rule programs, pkexec and polkitd. A copy that
# stands in for the client, installed beside copies of those programs, switches autostart on and
# off as the unprivileged user orvantix-test (as the page does), and the entry's command line runs
# as the desktop runs it at that user's logon, on a terminal of its own where pkexec would ask for
# a password if it asked. Each step has a polkit of its own; the user's rule is carried from one
# to the next as the rule program left it.
# - switching on with only the connect action granted (a kept password) is refused and leaves
#   neither entry nor rule, also among as many polkit actions as change polkitd's order of them;
# - switching on (the rule program's own action granted by a rule that stands in for the
#   administrator's password, among as many actions) writes the user's entry and the user's
#   rule, and with that rule alone the logon start in the user's local active session comes up
#   with rights and without a prompt;
# - switching off needs the switch-off program's action granted (a rule that stands in for the
#   user's own password; the user's rule is not enough) and removes both, after which the logon
#   start comes up without rights and without a prompt;
# - the client killed while the password is asked for, switching on and then switching off: a
#   fresh start shows the true state, its repair makes the entry agree, and the logon start never
#   prompts;
# - an entry left aside at any point of either switch (the rule written or not, removed or not):
#   a start in a remote or a background session, where polkitd says no whatever the rule, shows
#   the switch off and changes nothing; the next start in the local active session settles it.
#
#   autostart_polkit_test.sh LAUNCHER PROBE POLICY_IN RULE_PROGRAM OFF_PROGRAM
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

# A terminal's input that stays open and silent: a password prompt on it waits.
mkfifo "$work/silence"
exec 7<>"$work/silence"

# on_terminal FILE COMMAND...: COMMAND on a terminal of its own whose output goes to FILE; two
# minutes at most.
on_terminal() {
    local file=$1
    shift
    timeout 120 script -qefc "$(printf '%q ' "$@")" "$file" <"$work/silence" >/dev/null 2>&1
}

# logon DATA RULES_OPTIONS...: the entry's command line as the desktop runs it in the user's
# session; gives the launcher's exit status, and fails on any password prompt.
logon() {
    local data=$1
    shift
    user_folder "$data"
    local exec_line
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    [ "$exec_line" = "$launcher --minimized" ] || fail "the entry runs: $exec_line"
    local status=0
    "$harness" --action "$policy" --session "$user" local "$@" -- on_terminal "$data.terminal" \
        "${as_user[@]}" PATH=/usr/bin:/bin HOME="$home" DISPLAY=:42 ORVANTIX_VPN_DATA_DIR="$data" \
            $exec_line || status=$?
    ! grep -q "AUTHENTICATING\|Password" "$data.terminal" ||
        fail "the logon start prompted: $(cat "$data.terminal")"
    return "$status"
}
export -f on_terminal
export work

# killed_at_prompt enable|disable RULES_OPTIONS...: the page's switch as the test user in a
# local session, on a terminal where pkexec asks for the administrator's password; the client
# is killed once the prompt shows.
killed_at_prompt() {
    local verb=$1
    shift
    rm -f "$work/client.pid" "$work/prompt"
    # The client's pid from the shell it replaces.
    "$harness" --action "$policy" --session "$user" local "$@" -- on_terminal "$work/prompt" \
        sh -c 'echo $$ >"$0"; exec "$@"' "$work/client.pid" \
        "${as_user[@]}" PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$work/config" \
            ProgramFiles="$work" "$work/program/orvantix-vpn" --autostart "$verb" &
    local run=$!
    started_pids+=("$run")
    wait_until grep -q "Password:" "$work/prompt" || fail "no prompt to $verb: $(cat "$work/prompt")"
    kill -KILL "$(cat "$work/client.pid")"
    wait "$run" || true
}

# state GET|REPAIR RULES_OPTIONS...: a fresh start's page state, after the start's repair for
# "repair".
state() {
    local verb=$1
    shift
    "$harness" --action "$policy" --session "$user" local "$@" -- \
        "${as_user[@]}" PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$work/config" \
            ProgramFiles="$work" "$work/program/orvantix-vpn" --autostart "$verb"
}
aside="$work/config/autostart/.orvantix-vpn.desktop.aside"

for actions in 0 600; do
    out=$(switch enable --grant "$user" YES org.orvantix.vpn.elevate --unused-actions "$actions")
    [ "$out" = '{"ok": false, "error": "Не удалось изменить автозапуск (нужны права администратора)"}' ] ||
        fail "enabling with the connect action among $actions more answered: $out"
    [ ! -e "$entry" ] || fail "a refused enabling left the entry"
    [ ! -e "$rule" ] || fail "a refused enabling wrote the rule"
done

out=$(switch enable --grant "$user" YES org.orvantix.vpn.autostart --unused-actions 600 \
    --session "$user" local)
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

out=$(switch disable --rule "$work/users/$rule_name" --grant "$user" YES org.orvantix.vpn.autostart-off)
[ "$out" = '{"ok": true, "enabled": false}' ] || fail "disabling answered: $out"
[ ! -e "$rule" ] || fail "the rule is still there"
[ ! -e "$entry" ] || fail "the entry is still there"

# Without the rule, the same start comes up as the user without rights, and says why.
echo "Exec=$launcher --minimized" >"$entry"
status=0
logon "$work/data-off" || status=$?
[ "$status" = 0 ] || fail "without the rule the logon start ended with $status"
wait_for "$work/data-off/restarted" || fail "without the rule the logon start did not come up"
grep -qx "admin=false" "$work/data-off/restarted" || fail "without the rule a copy with rights came up"
grep -qx "uid=$uid,$uid,$uid" "$work/data-off/restarted" || fail "the client is not the user"
grep -qx "arg=--minimized" "$work/data-off/restarted" || fail "the client is not minimized"
grep -q "^env=ORVANTIX_VPN_NO_RIGHTS=." "$work/data-off/restarted" || fail "the client was not told why"
! grep -q "^env=ORVANTIX_VPN_RESTARTED=" "$work/data-off/restarted" || fail "the client went through pkexec"
rm -f "$entry"

# Killed while switching on: nothing is on, and nothing is left to start at logon.
killed_at_prompt enable
[ -e "$aside" ] && [ ! -e "$entry" ] || fail "switching on killed left: $(ls -A "$work/config/autostart")"
out=$(state get)
[ "$out" = '{"ok": true, "enabled": false, "supported": true}' ] || fail "after a killed switch on: $out"
out=$(state repair)
[ "$out" = '{"ok": true, "enabled": false, "supported": true}' ] || fail "repaired: $out"
[ -z "$(ls -A "$work/config/autostart")" ] || fail "the repair left: $(ls -A "$work/config/autostart")"

# Killed while switching off: still on, the entry comes back and the logon start has rights.
out=$(switch enable --grant "$user" YES org.orvantix.vpn.autostart --session "$user" local)
[ "$out" = '{"ok": true, "enabled": true}' ] || fail "enabling again answered: $out"
cp -p "$rule" "$work/users/"
killed_at_prompt disable --rule "$work/users/$rule_name"
[ -e "$aside" ] && [ ! -e "$entry" ] || fail "switching off killed left: $(ls -A "$work/config/autostart")"
out=$(state get --rule "$work/users/$rule_name")
[ "$out" = '{"ok": true, "enabled": true, "supported": true}' ] || fail "after a killed switch off: $out"
out=$(state repair --rule "$work/users/$rule_name")
[ "$out" = '{"ok": true, "enabled": true, "supported": true}' ] || fail "repaired: $out"
[ -e "$entry" ] && [ ! -e "$aside" ] || fail "the repair left: $(ls -A "$work/config/autostart")"
status=0
logon "$work/data-again" --rule "$work/users/$rule_name" || status=$?
[ "$status" = 0 ] || fail "the logon start ended with $status"
wait_for "$work/data-again/restarted" || fail "the logon start did not come up"
grep -qx "admin=true" "$work/data-again/restarted" || fail "the logon start has not the rights"

# An entry aside with the rule (switching on killed after the rule program, switching off killed
# at its prompt) or without it (switching on killed at its prompt, switching off after the
# switch-off program): outside the local active session the start shows off and leaves both
# alone; in it, the repair settles the entry by the rule.
entry_text=$(cat "$entry")
rm -f "$entry"
for kind in remote inactive; do
    for with_rule in yes no; do
        what="$kind session, rule $with_rule"
        rules=()
        [ "$with_rule" = no ] || rules=(--rule "$work/users/$rule_name")
        printf '%s\n' "$entry_text" >"$aside"
        chown "$uid:$gid" "$aside"
        for verb in get repair; do
            out=$(state "$verb" "${rules[@]}" --session "$user" "$kind")
            [ "$out" = '{"ok": true, "enabled": false, "supported": true}' ] ||
                fail "$what, $verb: $out"
            [ -e "$aside" ] && [ ! -e "$entry" ] ||
                fail "$what, $verb left: $(ls -A "$work/config/autostart")"
        done
        [ "$with_rule" = yes ] && on=true || on=false
        out=$(state repair "${rules[@]}")
        [ "$out" = "{\"ok\": true, \"enabled\": $on, \"supported\": true}" ] ||
            fail "$what, then local: $out"
        [ ! -e "$aside" ] || fail "$what: the local repair left the entry aside"
        if [ "$on" = true ]; then
            [ -e "$entry" ] || fail "$what: the local repair did not put the entry back"
        else
            [ ! -e "$entry" ] || fail "$what: the local repair left an entry without the rule"
        fi
        rm -f "$entry"
    done
done
echo PASS
