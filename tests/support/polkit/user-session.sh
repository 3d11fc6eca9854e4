# Sourced by the tests that run programs as the unprivileged test user beside the real pkexec and
# polkitd (with-polkit.sh beside this file, $harness).
#
# Gives: the test user of the orvantix_test_user fixture ($user, $uid, $gid, $home); a temporary
# folder $work (0755, removed at exit, with every process listed in started_pids ended by its
# id); and the helpers below. Skips (exit 77) without root or without the test user.

harness="$(dirname "${BASH_SOURCE[0]}")/with-polkit.sh"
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

# A folder of the user's own.
user_folder() {
    mkdir -m 0700 "$1"
    chown "$uid:$gid" "$1"
}

# Put before a command (and its VARIABLE=value words): runs it as the test user with nothing of
# this environment.
as_user=(setpriv --reuid="$uid" --regid="$gid" --init-groups -- env -i)

# wait_until comes from checks.sh; its fail, which counts and goes on, gives way to one that
# ends the test, since each step here builds on the one before.
source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for FILE: up to a minute for FILE to appear; false when it does not.
wait_for() { wait_until test -e "$1"; }

# start_session_bus: the test user's own session bus in $work/session (the user's folder), its
# address in $bus; ended at exit. It starts no service on demand, so that every process on it is
# one the test started.
start_session_bus() {
    user_folder "$work/session"
    bus="unix:path=$work/session/bus"
    cat >"$work/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    "${as_user[@]}" dbus-daemon --config-file="$work/session.conf" --nofork --nopidfile &
    started_pids+=($!)
    wait_for "$work/session/bus" || fail "the session bus did not come up"
}
