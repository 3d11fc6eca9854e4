#!/usr/bin/env bash
# The restart with rights through the real pkexec and polkitd. A copy that stands in for the
# client, beside a copy of the launcher in a root-owned program folder, runs as the unprivileged
# user orvantix-test and asks for rights:
# - a rule that grants the launcher's action to that user: the asking copy answers true, and the
#   copy with rights comes up as the same user without any capability but with rights through
#   its core host, the allow-listed part of the asker's environment, the user's home and its
#   data folder, the arguments of the asking run but "--minimized" (the restart is asked for
#   from the shown window, which comes back shown), and the user's session bus (which refuses
#   root) takes it;
# - a rule that refuses: the asking copy answers false with no reason of the launcher's (pkexec's
#   refusal reads as a dismissed prompt) and goes on, no copy comes up, and its log holds pkexec's
#   reason in one line;
# - a copy with no launcher beside it (the demo's temporary folder): the asking copy answers false
#   and its log says which launcher is missing;
# - a copy in a folder of the user's (a build folder, say), or only the client the user's: the
#   launcher refuses before anybody is asked, the asking copy answers false with the launcher's
#   reason, and its log holds that reason in one line.
#
#   relaunch_polkit_test.sh LAUNCHER PROBE POLICY_IN RULE_PROGRAM OFF_PROGRAM
# Exits 77 (skip) where it cannot run: not root, no test user, or a part of polkit missing.
set -euo pipefail
source "$(dirname "$0")/../support/polkit/program-folder.sh" "$@"

start_session_bus

# ask YES|NO DATA [PROGRAM_FOLDER]: the asking copy, as the test user, in a session environment
# with variables the launcher must not pass on, while polkit answers YES or NO. Prints what the
# asking copy printed.
ask() {
    local program=${3:-$work/program}
    user_folder "$2"
    "$harness" --action "$policy" --grant "$user" "$1" org.orvantix.vpn.elevate -- \
        "${as_user[@]}" PATH=/usr/bin:/bin HOME="$home" USER="$user" DISPLAY=:42 LANG=C.UTF-8 \
            DBUS_SESSION_BUS_ADDRESS="$bus" \
            XDG_DATA_HOME=/elsewhere GTK_MODULES=unwanted ORVANTIX_UNWANTED=1 \
            ORVANTIX_VPN_DATA_DIR="$2" \
            "$program/orvantix-vpn" --minimized "two words"
}

# Granted.
out=$(ask YES "$work/data-granted")
[ "$out" = $'answer=true\nrunning' ] || fail "granted: the asking copy printed: $out"
report="$work/data-granted/restarted"
# The copy with rights was started before the answer; it may still be writing.
wait_for "$report" || fail "granted: no copy with rights came up"
# Rights through its core host; none of its own.
caps=0000000000000000
expected="uid=$uid,$uid,$uid
gid=$gid,$gid,$gid
admin=true
CapInh:	$caps
CapPrm:	$caps
CapEff:	$caps
CapBnd:	$(grep CapBnd /proc/self/status | cut -f2)
CapAmb:	$caps
session_bus=connected
arg=two words
env=DBUS_SESSION_BUS_ADDRESS=$bus
env=DISPLAY=:42
env=HOME=$home
env=LANG=C.UTF-8
env=LOGNAME=$user
env=ORVANTIX_VPN_DATA_DIR=$work/data-granted
env=ORVANTIX_VPN_RESTARTED=1
env=PATH=/usr/local/bin:/usr/bin:/bin
env=SHELL=/bin/sh
env=USER=$user"
if [ "$(cat "$report")" != "$expected" ]; then
    diff <(echo "$expected") "$report" >&2 || true
    fail "granted: the copy with rights is not what it should be"
fi
[ "$(stat -c %u "$report")" = "$uid" ] || fail "granted: the report is not the user's"

# Refused.
out=$(ask NO "$work/data-refused")
[ "$out" = $'answer=false\nrunning' ] || fail "refused: the asking copy printed: $out"
[ ! -e "$work/data-refused/restarted" ] || fail "refused: a copy with rights came up"
log="$work/data-refused/logs/client.log"
[ "$(grep -c "Права администратора не получены" "$log")" = 1 ] || fail "refused: the log: $(cat "$log")"
grep -qF -- "Права администратора не получены: Error executing command as another user: Not authorized" "$log" ||
    fail "refused: no reason in the log: $(cat "$log")"

# No launcher beside the copy: nobody is asked, and the log says why.
mkdir -m 0755 "$work/bare-program"
install -m 0755 "$probe_built" "$work/bare-program/orvantix-vpn"
out=$(ask YES "$work/data-bare" "$work/bare-program")
[ "$out" = $'answer=false\nrunning' ] || fail "no launcher: the asking copy printed: $out"
log="$work/data-bare/logs/client.log"
reason="Права администратора не получены: нет программы запуска $work/bare-program/orvantix-vpn-elevate: No such file or directory"
[ "$(grep -c "Права администратора не получены" "$log")" = 1 ] || fail "no launcher: the log: $(cat "$log")"
grep -qF -- "$reason" "$log" || fail "no launcher: no reason in the log: $(cat "$log")"

# A copy of the user's: refused by the launcher itself, with the reason in the client's log.
user_folder "$work/users-program"
install -m 0755 -o "$uid" "$launcher" "$probe_built" "$work/users-program/"
mv "$work/users-program/$(basename "$probe_built")" "$work/users-program/orvantix-vpn"
out=$(ask YES "$work/data-users" "$work/users-program")
[ "$out" = "answer=false
reason=папку программы может изменить не только root: $work/users-program (владелец $uid, права 0700)
running" ] || fail "user's copy: the asking copy printed: $out"
[ ! -e "$work/data-users/restarted" ] || fail "user's copy: a copy with rights came up"
log="$work/data-users/logs/client.log"
reason="Права администратора не получены: orvantix-vpn-elevate: папку программы может изменить не только root: $work/users-program (владелец $uid, права 0700)"
[ "$(grep -c "orvantix-vpn-elevate" "$log")" = 1 ] || fail "user's copy: the log: $(cat "$log")"
grep -qF -- "$reason" "$log" || fail "user's copy: no reason in the log: $(cat "$log")"

# Only the client is the user's (the folder and the launcher root's): the launcher refuses before
# anybody is asked, so its own reason is in the log where polkit would have refused.
mkdir -m 0755 "$work/client-users"
install -m 0755 "$launcher" "$work/client-users/"
install -m 0755 -o "$uid" "$probe_built" "$work/client-users/orvantix-vpn"
out=$(ask NO "$work/data-client" "$work/client-users")
[ "$out" = "answer=false
reason=программу может изменить не только root: $work/client-users/orvantix-vpn (владелец $uid, права 0755)
running" ] || fail "user's client: the asking copy printed: $out"
[ ! -e "$work/data-client/restarted" ] || fail "user's client: a copy with rights came up"
log="$work/data-client/logs/client.log"
reason="Права администратора не получены: orvantix-vpn-elevate: программу может изменить не только root: $work/client-users/orvantix-vpn"
grep -qF -- "$reason" "$log" || fail "user's client: not refused before the prompt: $(cat "$log")"
echo PASS
