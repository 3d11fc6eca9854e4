# Sourced by the tests that run the launcher through the real pkexec and polkitd (with
# polkit-session.sh). Arguments of the sourcing script: LAUNCHER PROBE POLICY_IN.
#
# Gives: the unprivileged test user ($user, $uid, $gid, $home), made once; a temporary folder
# $work (removed at exit, with every process started by `started`); the program folder as
# installed, $work/program (root's, written by nobody else), holding a copy of the launcher and
# PROBE as the client; the polkit action for that launcher, $policy; and the helpers below.
# Skips (exit 77) without root.

launcher_built=$1 probe_built=$2 policy_in=$3
user=orvantix-test
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root" >&2; exit 77; }

# Several tests may race to make the user.
if ! id -u "$user" >/dev/null 2>&1; then
    exec 9>/run/orvantix-test-user.lock
    flock 9
    id -u "$user" >/dev/null 2>&1 ||
        useradd --system --user-group --create-home --home-dir "/var/lib/$user" \
            --shell /bin/sh "$user"
    exec 9>&-
fi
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
sed "s|@ORVANTIX_LAUNCHER_INSTALLED@|$launcher|" "$policy_in" >"$policy"

fail() { echo "FAIL: $*" >&2; exit 1; }

# A folder of the user's own.
user_folder() {
    mkdir -m 0700 "$1"
    chown "$uid:$gid" "$1"
}

# rules_with FOLDER RESULT: a rules folder whose one rule answers RESULT (YES, NO) to the test
# user's asking for the launcher's action.
rules_with() {
    mkdir -m 0755 "$1"
    cat >"$1/60-test.rules" <<RULE
polkit.addRule(function(action, subject) {
    if (action.id == "org.orvantix.vpn.elevate" && subject.user == "$user") {
        return polkit.Result.$2;
    }
});
RULE
    chmod 0644 "$1/60-test.rules"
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
