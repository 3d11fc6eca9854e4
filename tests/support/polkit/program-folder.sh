# Sourced by the tests that run the launcher through the real pkexec and polkitd (with
# with-polkit.sh beside this file, $harness). Arguments of the sourcing script: LAUNCHER PROBE
# POLICY_IN.
#
# Gives: the unprivileged test user of the orvantix_test_user fixture ($user, $uid, $gid, $home);
# a temporary folder $work (removed at exit, with every process listed in started_pids); the
# program folder as installed, $work/program (root's, written by nobody else), holding a copy of
# the launcher ($launcher) and PROBE as the client; the polkit action for that launcher,
# $policy; and the helpers below. Skips (exit 77) without root or without the test user.

harness="$(dirname "${BASH_SOURCE[0]}")/with-polkit.sh"
launcher_built=$1 probe_built=$2 policy_in=$3
user=orvantix-test
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root" >&2; exit 77; }
id -u "$user" >/dev/null 2>&1 || { echo "SKIP: no user $user" >&2; exit 77; }
uid=$(id -u "$user")
gid=$(id -g "$user")
home=$(getent passwd "$user" | cut -d: -f6)

work=$(mktemp -d)
started_pids=()
cleanup() {
    for pid in "${started_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"

mkdir -m 0755 "$work/program"
install -m 0755 "$launcher_built" "$work/program/orvantix-vpn-elevate"
install -m 0755 "$probe_built" "$work/program/orvantix-vpn"
launcher="$work/program/orvantix-vpn-elevate"
policy="$work/org.orvantix.vpn.policy"
sed "s|@ORVANTIX_PREFIX@/orvantix-vpn-elevate|$launcher|" "$policy_in" >"$policy"

fail() { echo "FAIL: $*" >&2; exit 1; }

# A folder of the user's own.
user_folder() {
    mkdir -m 0700 "$1"
    chown "$uid:$gid" "$1"
}

# Put before a command (and its VARIABLE=value words): runs it as the test user with nothing of
# this environment.
as_user=(setpriv --reuid="$uid" --regid="$gid" --init-groups -- env -i)

# wait_for FILE: up to a minute for FILE to appear; false when it does not.
wait_for() {
    for _ in $(seq 600); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    [ -e "$1" ]
}
