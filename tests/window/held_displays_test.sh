#!/usr/bin/env bash
# with-display.sh beside the displays of other servers, in mount and network namespaces of the
# test's own (its /tmp and abstract sockets are no other run's, so nothing here disturbs them):
# - a listener holds the abstract socket of each of 2-119, with no file (a server that binds only
#   there); 0 and 120 have only a socket file with a listener (a server of another network
#   namespace); 1 and 121 have only a lock naming a live process (a server starting up);
# - a window test through with-display.sh passes on a number none of them holds, the planted
#   sockets and locks stay as they were, the display refuses a client without its cookie, and
#   the server, its lock and socket and the script's folder are gone afterwards;
# - three runs at once each get a display of their own;
# - as the unprivileged test user (where root runs the test and the user exists): the display
#   comes up and takes the user's client.
#   held_displays_test.sh WINDOW_TESTS X_WINDOW_PROBE
# Exits 77 (skip) where no namespaces can be made.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/checks.sh"
program=$(realpath "$1")
probe=$(realpath "$2")
user=orvantix-test

if [ -z "${HELD_DISPLAYS_UID:-}" ]; then
    ns=(unshare --mount --net)
    [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --net)
    "${ns[@]}" true 2>/dev/null || { echo "SKIP: no namespaces of the test's own" >&2; exit 77; }
    HELD_DISPLAYS_UID=$(id -u) exec "${ns[@]}" bash "$0" "$program" "$probe"
fi

# A /tmp of the test's own, with what the run needs of the machine's /tmp (a build or source tree
# there) mounted back from it.
exec 7</tmp
keep=()
for path in "$program" "$probe" "$here" "${TMPDIR:-}"; do
    [ -n "$path" ] && path=$(realpath -m "$path")
    case $path in /tmp/?*) keep+=("${path#/tmp/}") ;; esac
done
mount -t tmpfs -o mode=1777 tmpfs /tmp || { echo "FAIL: no /tmp of the test's own" >&2; exit 1; }
for path in "${keep[@]}"; do
    top=${path%%/*}
    [ -e "/tmp/$top" ] && continue
    if [ -d "/proc/self/fd/7/$top" ]; then mkdir "/tmp/$top"; else : >"/tmp/$top"; fi
    mount --no-canonicalize --bind "/proc/self/fd/7/$top" "/tmp/$top" ||
        { echo "FAIL: /tmp/$top not mounted back" >&2; exit 1; }
done
exec 7<&-
mkdir -m 1777 /tmp/.X11-unix
ip link set lo up
tmp=$(mktemp -d)
chmod 0755 "$tmp"

coproc HOLDER {
    exec python3 -c '
import os, socket, sys
held = []
def listen(address):
    s = socket.socket(socket.AF_UNIX)
    s.bind(address)
    s.listen()
    held.append(s)
for n in range(2, 120):
    listen("\0/tmp/.X11-unix/X%d" % n)
for n in (0, 120):
    listen("/tmp/.X11-unix/X%d" % n)
for n in (1, 121):
    with open("/tmp/.X%d-lock" % n, "w") as f:
        f.write("%10d\n" % os.getpid())
print("ready", flush=True)
sys.stdin.read()'
}
holder=$HOLDER_PID
trap 'kill "$holder" 2>/dev/null; wait "$holder"' EXIT
read -r -t 60 ready <&"${HOLDER[0]}"
[ "${ready:-}" = ready ] || { echo "FAIL: the listeners did not come up" >&2; exit 1; }
planted() {
    stat -c '%n %i' /tmp/.X11-unix/X0 /tmp/.X11-unix/X120
    cat /tmp/.X1-lock /tmp/.X121-lock
}
before=$(planted)

# held_by_others N: true when N is one of the numbers above.
held_by_others() { [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -le 121 ]; }

# The window test, with a client without the cookie first.
out=$tmp/main
"$here/with-display.sh" sh -c 'echo "${DISPLAY#:}" >"$1"; XAUTHORITY=/dev/null "$2" wm 2>/dev/null
    echo "$?" >>"$1"; shift 2; exec "$@"' sh "$out" "$probe" \
    "$program" --gtest_filter=WindowHost.AShownWindowGivesThePageItsSize >"$tmp/main.log" 2>&1
status=$?
got='' stranger=''
{ read -r got && read -r stranger; } <"$out"
[ "$status" = 0 ] || fail "the window test under held numbers: $status: $(tail -n 5 "$tmp/main.log")"
held_by_others "${got:-}" && fail "the window test got display ${got:-none}, which another holds"
# The probe's 2 is its "no display"; 1 would be a connection.
[ "${stranger:-}" = 2 ] || fail "a client without the cookie was not refused: ${stranger:-}"
[ "$(planted)" = "$before" ] || fail "the planted sockets or locks changed: $(planted)"
for left in "/tmp/.X$got-lock" "/tmp/.X11-unix/X$got" /tmp/with-display.*; do
    [ -e "$left" ] && fail "$left is left after the run"
done

# Three at once, each holding its display until all have theirs.
mkfifo "$tmp/go"
exec 6<>"$tmp/go"
: >"$tmp/list"
pids=()
for _ in 1 2 3; do
    "$here/with-display.sh" sh -c 'echo "${DISPLAY#:}" >>"$1"; read -r _ <"$2"' \
        sh "$tmp/list" "$tmp/go" 2>>"$tmp/three.log" &
    pids+=($!)
done
# True while one of the three runs has not ended.
running() {
    local p jobs
    jobs=" $(jobs -rp | tr '\n' ' ') "
    for p in "${pids[@]}"; do
        [[ $jobs == *" $p "* ]] && return 0
    done
    return 1
}
wait_until eval '[ "$(wc -l <"$tmp/list")" -ge 3 ] || ! running' ||
    fail "three at once: $(cat "$tmp/three.log")"
printf 'go\ngo\ngo\n' >&6
for pid in "${pids[@]}"; do
    wait "$pid" || fail "three at once: one ended with $?: $(cat "$tmp/three.log")"
done
exec 6>&-
numbers=$(sort -n "$tmp/list" | tr '\n' ' ')
[ "$(sort -u "$tmp/list" | wc -l)" = 3 ] || fail "three at once shared a display: $numbers"
for n in $numbers; do
    held_by_others "$n" && fail "three at once: display $n, which another holds"
done

# As the unprivileged user, from copies it may read.
if [ "$HELD_DISPLAYS_UID" = 0 ] && id -u "$user" >/dev/null 2>&1; then
    scripts=$tmp/scripts
    mkdir -m 0755 "$scripts"
    install -m 0644 "$here/with-display.sh" "$here"/*.supp "$scripts/"
    install -m 0755 "$probe" "$scripts/"
    install -d -m 0700 -o "$user" "$tmp/user"
    setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups -- \
        env -i PATH=/usr/bin:/bin HOME="$tmp/user" sh "$scripts/with-display.sh" \
        sh -c '"$1" wm; echo "$? ${DISPLAY#:}" >"$2"' sh "$scripts/${probe##*/}" "$tmp/user/out" \
        >"$tmp/user.log" 2>&1 || fail "as $user: $? $(tail -n 5 "$tmp/user.log")"
    connected='' got=''
    read -r connected got <"$tmp/user/out"
    [ "${connected:-}" = 1 ] || fail "as $user: the probe did not connect: $(cat "$tmp/user.log")"
    held_by_others "${got:-}" && fail "as $user: display ${got:-none}, which another holds"
fi

finish "displays beside held numbers"
