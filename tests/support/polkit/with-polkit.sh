#!/usr/bin/env bash
# Runs a command beside a real polkit authority, without touching the machine's own:
#
#   with-polkit.sh [--action FILE]... [--rule FILE]... [--grant USER YES|NO [ACTION_ID]]
#                  [--bind FOLDER AT]... [--session USER local|remote|inactive]
#                  [--unused-actions N] [--password USER PASSWORD] [--fuse-device]
#                  [--first SHELL_COMMAND] -- COMMAND [ARG...]
#
# In a private mount namespace, with tmpfs over /run/dbus, /etc/polkit-1/rules.d and
# /usr/share/polkit-1/actions (the machine's actions copied in, then each --action FILE, and N
# actions that nothing uses, which grow polkitd's table of actions as a machine with many
# installed programs has it: its order of actions changes with its size), it
# writes each --rule FILE and, for --grant, a rule that answers polkit.Result.YES or NO to USER
# for ACTION_ID (every action when left out); then it starts a system bus
# (dbus-daemon --system) and /usr/lib/polkit-1/polkitd (which runs as the user polkitd), runs COMMAND as
# root and ends the bus and polkitd by their process ids. Each --bind shows FOLDER at AT (an
# installed program folder at its prefix): an AT that is missing is made in an overlay over its
# nearest existing parent, so the machine's folders are neither changed nor hidden. With
# --session, COMMAND runs in a login session of USER as logind would describe it to polkitd (a
# tmpfs over /run/systemd with the session's and the user's state, and COMMAND in a cgroup
# "session-<id>.scope" of its own, removed afterwards): "local" on a seat and active, "remote"
# without a seat (SSH), "inactive" on a seat but in the background; without it, COMMAND is in no
# session (cron, a service). With --password, USER's password is PASSWORD for every program
# of the namespace (a copy of /etc/shadow shown over it), so that a prompt can be answered. With
# --fuse-device every user may open /dev/fuse, as on a desktop (mode 0666; a node of the
# namespace's own over one that is stricter). --first runs SHELL_COMMAND as root in the
# namespace before anything starts. Its exit
# status is COMMAND's; 77 when it cannot run here (not root, or a part is missing), with the
# reason on stderr.
set -euo pipefail

skip() {
    echo "with-polkit: $*" >&2
    exit 77
}

if [ "${ORVANTIX_WITH_POLKIT_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root"
    for tool in unshare dbus-daemon setpriv /usr/lib/polkit-1/polkitd /usr/bin/pkexec; do
        command -v "$tool" >/dev/null || skip "$tool is missing"
    done
    id -u polkitd >/dev/null 2>&1 || skip "the user polkitd is missing"
    [ -d /etc/polkit-1/rules.d ] || skip "/etc/polkit-1/rules.d is missing"
    ORVANTIX_WITH_POLKIT_INSIDE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi
unset ORVANTIX_WITH_POLKIT_INSIDE

actions=()
rules=()
binds=()
grant_user=""
grant_result=""
grant_action=""
session_user=""
session_kind=""
password_user=""
password=""
unused_actions=0
fuse_device=0
first=()
while [ $# -gt 0 ]; do
    case "$1" in
        --action) actions+=("$2"); shift 2 ;;
        --rule) rules+=("$2"); shift 2 ;;
        --bind) binds+=("$2" "$3"); shift 3 ;;
        --session) session_user=$2; session_kind=$3; shift 3 ;;
        --unused-actions) unused_actions=$2; shift 2 ;;
        --password) password_user=$2; password=$3; shift 3 ;;
        --fuse-device) fuse_device=1; shift ;;
        --first) first+=("$2"); shift 2 ;;
        --grant)
            grant_user=$2
            grant_result=$3
            shift 3
            if [ $# -gt 0 ] && [ "$1" != "--" ] && [ "${1#--}" = "$1" ]; then
                grant_action=$1
                shift
            fi
            ;;
        --) shift; break ;;
        *) echo "with-polkit: unknown option $1" >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "with-polkit: no command" >&2; exit 2; }

# The machine's actions stay readable while ours join them.
actions_copy=$(mktemp -d)
cp -a /usr/share/polkit-1/actions/. "$actions_copy/"
mount -t tmpfs -o mode=0755 tmpfs /usr/share/polkit-1/actions
cp -a "$actions_copy/." /usr/share/polkit-1/actions/
rm -rf "$actions_copy"
for a in "${actions[@]}"; do
    install -m 0644 "$a" /usr/share/polkit-1/actions/
done
if [ "$unused_actions" -gt 0 ]; then
    {
        echo '<?xml version="1.0" encoding="UTF-8"?>'
        echo '<policyconfig>'
        for ((i = 0; i < unused_actions; i++)); do
            echo "  <action id=\"org.orvantix.test.unused$i\"><description>unused</description>"
            echo "    <message>unused</message><defaults><allow_any>no</allow_any>"
            echo "    <allow_inactive>no</allow_inactive><allow_active>no</allow_active></defaults>"
            echo "  </action>"
        done
        echo '</policyconfig>'
    } >/usr/share/polkit-1/actions/org.orvantix.test.unused.policy
fi

mount -t tmpfs -o mode=0755 tmpfs /etc/polkit-1/rules.d
for r in "${rules[@]}"; do
    install -m 0644 "$r" /etc/polkit-1/rules.d/
done
if [ -n "$grant_user" ]; then
    case "$grant_result" in YES|NO) ;; *) echo "with-polkit: YES or NO, not $grant_result" >&2; exit 2 ;; esac
    condition="subject.user == \"$grant_user\""
    if [ -n "$grant_action" ]; then
        condition="action.id == \"$grant_action\" && $condition"
    fi
    cat > /etc/polkit-1/rules.d/10-orvantix-test-grant.rules <<RULE
polkit.addRule(function(action, subject) {
    if ($condition) {
        return polkit.Result.$grant_result;
    }
});
RULE
    chmod 0644 /etc/polkit-1/rules.d/10-orvantix-test-grant.rules
fi

if [ -n "$password_user" ]; then
    command -v openssl >/dev/null || skip "openssl is missing"
    hash=$(openssl passwd -6 -stdin <<<"$password")
    # On a tmpfs that goes with the namespace.
    shadow_dir=$(mktemp -d)
    mount -t tmpfs -o mode=0700 tmpfs "$shadow_dir"
    shadow=$shadow_dir/shadow
    awk -F: -v OFS=: -v user="$password_user" -v hash="$hash" \
        '$1 == user { $2 = hash; found = 1 } { print } END { exit !found }' /etc/shadow >"$shadow" ||
        { echo "with-polkit: no user $password_user in /etc/shadow" >&2; exit 2; }
    chmod --reference=/etc/shadow "$shadow"
    chown --reference=/etc/shadow "$shadow"
    mount --bind "$shadow" /etc/shadow
    umount --lazy "$shadow_dir"
    rmdir "$shadow_dir"
fi

# show FOLDER AT
show() {
    local folder=$1 at=$2 parent=$2 layer
    if [ ! -d "$at" ]; then
        while [ ! -d "$parent" ]; do parent=$(dirname "$parent"); done
        [ "$parent" != / ] || { echo "with-polkit: no folder to make $at in" >&2; exit 77; }
        # The overlay's layers live on a tmpfs that goes with the namespace.
        layer=$(mktemp -d)
        mount -t tmpfs -o mode=0700 tmpfs "$layer"
        mkdir "$layer/upper" "$layer/work"
        chown --reference="$parent" "$layer/upper"
        chmod --reference="$parent" "$layer/upper"
        mount -t overlay overlay \
            -o "lowerdir=$parent,upperdir=$layer/upper,workdir=$layer/work" "$parent"
        umount --lazy "$layer"
        rmdir "$layer"
        mkdir -p "$at"
    fi
    mount --bind "$folder" "$at"
}
for ((i = 0; i < ${#binds[@]}; i += 2)); do
    show "${binds[i]}" "${binds[i + 1]}"
done

if [ "$fuse_device" = 1 ] && [ "$(stat -c '%t:%T %a' /dev/fuse 2>/dev/null)" != "a:e5 666" ]; then
    if [ -e /dev/fuse ]; then
        node=$(mktemp -d)
        mount -t tmpfs -o mode=0755 tmpfs "$node"
        mknod -m 0666 "$node/fuse" c 10 229
        mount --bind "$node/fuse" /dev/fuse
        umount --lazy "$node"
        rmdir "$node"
    else
        # No node to cover: made where a desktop has it, for the machine.
        mknod -m 0666 /dev/fuse c 10 229
    fi
fi
for command in "${first[@]}"; do
    bash -c "$command"
done

# The cgroup hierarchy in which libsystemd looks for a process's session, as it finds it.
session_cgroup_root() {
    local fs
    fs=$(stat -f -c %T /sys/fs/cgroup 2>/dev/null) || return 1
    if [ "$fs" = cgroup2fs ]; then
        echo /sys/fs/cgroup
    elif [ "$(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
        echo /sys/fs/cgroup/unified
    elif [ -d /sys/fs/cgroup/systemd ]; then
        echo /sys/fs/cgroup/systemd
    else
        return 1
    fi
}

session_scope=""
bus_pid=""
polkitd_pid=""
finish() {
    for pid in $polkitd_pid $bus_pid; do
        kill "$pid" 2>/dev/null || true
    done
    if [ -n "$session_scope" ]; then
        # What the command left running goes back to the top, so that the scope can go.
        while read -r pid; do
            echo "$pid" >"$cgroot/cgroup.procs" 2>/dev/null || true
        done <"$session_scope/cgroup.procs" 2>/dev/null || true
        rmdir "$session_scope" 2>/dev/null || true
    fi
}
trap finish EXIT
if [ -n "$session_user" ]; then
    session_uid=$(id -u "$session_user")
    case "$session_kind" in
        local) seat=seat0 remote=0 active=1 state=active ;;
        remote) seat="" remote=1 active=1 state=active ;;
        inactive) seat=seat0 remote=0 active=0 state=online ;;
        *) echo "with-polkit: local, remote or inactive, not $session_kind" >&2; exit 2 ;;
    esac
    [ -d /run/systemd ] || skip "/run/systemd is missing"
    cgroot=$(session_cgroup_root) || skip "no cgroup hierarchy for sessions"
    session_id="oxt$$"
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd
    mkdir /run/systemd/sessions /run/systemd/users
    {
        echo "UID=$session_uid"
        echo "USER=$session_user"
        echo "ACTIVE=$active"
        echo "STATE=$state"
        echo "REMOTE=$remote"
        echo "TYPE=x11"
        echo "CLASS=user"
        [ -z "$seat" ] || echo "SEAT=$seat"
    } >"/run/systemd/sessions/$session_id"
    {
        echo "NAME=$session_user"
        echo "STATE=$state"
        echo "SESSIONS=$session_id"
        echo "ONLINE_SESSIONS=$session_id"
        [ "$active" = 0 ] || echo "ACTIVE_SESSIONS=$session_id"
    } >"/run/systemd/users/$session_uid"
    # Cgroups are the machine's, not the namespace's: a scope of this run alone, removed at exit.
    session_scope="$cgroot/user.slice/user-$session_uid.slice/session-$session_id.scope"
    mkdir -p "$session_scope" || skip "cannot make a cgroup for the session"
fi

mount -t tmpfs -o mode=0755 tmpfs /run/dbus

bus_pid=$(dbus-daemon --system --fork --print-pid --nopidfile)
# Started as root, polkitd becomes the user polkitd itself (it refuses to start as that user).
/usr/lib/polkit-1/polkitd --no-debug </dev/null >/dev/null 2>&1 &
polkitd_pid=$!

# polkitd is ready once it owns its name on the bus.
for _ in $(seq 1 600); do
    if dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
        grep -q 'boolean true'; then
        break
    fi
    kill -0 "$polkitd_pid" 2>/dev/null || { echo "with-polkit: polkitd ended" >&2; exit 1; }
    sleep 0.1
done

set +e
if [ -n "$session_scope" ]; then
    # This shell joins the session too: pkexec asks polkitd about its parent, which may be us.
    echo "$BASHPID" >"$session_scope/cgroup.procs"
fi
"$@"
status=$?
set -e
exit "$status"
