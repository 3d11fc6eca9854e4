#!/usr/bin/env bash
# Runs a command against the real polkit without touching the machine's own: a private mount
# namespace with its own /run/dbus, polkit rules folder and actions folder, a system bus of its own
# (dbus-daemon --system) and polkitd, which drops from root to its user polkitd by itself. Both are ended by their process
# ids once the command has ended; the namespace goes with them.
#
#   polkit-session.sh RULES_DIR [ACTION_FILE...] -- COMMAND [ARG...]
#
# RULES_DIR becomes /etc/polkit-1/rules.d (it must be readable by polkitd); the actions folder
# holds the system's actions plus the ACTION_FILEs. Exits with the command's status; 77 (skip)
# when not run as root or when pkexec, polkitd or dbus-daemon is missing.
set -euo pipefail

POLKITD=/usr/lib/polkit-1/polkitd
skip() { echo "SKIP: $*" >&2; exit 77; }

if [ "${ORVANTIX_POLKIT_NAMESPACE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root for a mount namespace and polkitd"
    for tool in /usr/bin/pkexec "$POLKITD" dbus-daemon dbus-send unshare; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    id -u polkitd >/dev/null 2>&1 || skip "there is no user polkitd"
    ORVANTIX_POLKIT_NAMESPACE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

rules=$1
shift
actions=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    actions+=("$1")
    shift
done
[ $# -gt 1 ] || { echo "usage: $0 RULES_DIR [ACTION_FILE...] -- COMMAND [ARG...]" >&2; exit 2; }
shift

work=$(mktemp -d)
dbus_pid=
polkitd_pid=
cleanup() {
    for pid in $polkitd_pid $dbus_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/actions"
cp /usr/share/polkit-1/actions/*.policy "$work/actions/" 2>/dev/null || true
for file in "${actions[@]}"; do
    cp "$file" "$work/actions/"
done
chmod -R a+rX "$work"
mount -t tmpfs -o mode=0755 tmpfs /run/dbus
mount --bind "$rules" /etc/polkit-1/rules.d
mount --bind "$work/actions" /usr/share/polkit-1/actions

dbus-daemon --system --nofork --nopidfile &
dbus_pid=$!
for _ in $(seq 600); do
    [ -S /run/dbus/system_bus_socket ] && break
    sleep 0.1
done
[ -S /run/dbus/system_bus_socket ] || { echo "the system bus did not come up" >&2; exit 1; }

"$POLKITD" --no-debug >"$work/polkitd.log" 2>&1 &
polkitd_pid=$!
owned() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
        grep -q 'boolean true'
}
for _ in $(seq 600); do
    owned && break
    kill -0 "$polkitd_pid" 2>/dev/null || break
    sleep 0.1
done
if ! owned; then
    echo "polkitd did not come up:" >&2
    cat "$work/polkitd.log" >&2
    exit 1
fi

status=0
"$@" || status=$?
exit "$status"
