#!/bin/sh
# Runs a program under a virtual display of its own (1024x768, or ORVANTIX_TEST_SCREEN such as
# 1366x768x24), which only the program's cookie (XAUTHORITY) opens, ends the display after it and
# exits with the program's status. The accessibility bridge stays off (it wants a session bus the
# display does not bring), and the sanitizers skip what the web engine, the font and the GLib
# libraries do among themselves.
#   with-display.sh PROGRAM [ARGS...]
#
# The number is taken as X servers take theirs: first the lock /tmp/.X<n>-lock, made in one step
# (a link, which fails wherever any file is) and naming this script, which outlives the server;
# then the server binds the number's sockets, which fails where another server holds them (the
# abstract socket has no lock of its own), and the next number is tried. Picking a number by
# looking first and starting later lets a server that starts meanwhile take it. Xvfb's -displayfd
# tells when the server is ready and keeps it from taking the lock this script holds; it does not
# pick the number: left to pick, it takes no lock and replaces a socket file it finds, so it would
# take the number of a server that is starting, or of one whose abstract socket lies in another
# network namespace.
here=$(cd "$(dirname "$0")" && pwd)
export NO_AT_BRIDGE=1
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export TSAN_OPTIONS="suppressions=$here/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$here/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

screen=${ORVANTIX_TEST_SCREEN:-1024x768x24}
# Below 100 lie the numbers of desktops and of other tools' servers.
first=100
last=9999
starts=20

say() { echo "with-display: $*" >&2; }
[ $# -gt 0 ] || { say "usage: with-display.sh PROGRAM [ARGS...]"; exit 2; }
for tool in Xvfb xauth; do
    command -v "$tool" >/dev/null || { say "$tool is missing (packages xvfb and xauth)"; exit 1; }
done

# In /tmp itself: the lock is linked from here, and a link cannot cross file systems.
dir=$(mktemp -d /tmp/with-display.XXXXXX) || exit 1
lock=
server=

# Ends the server and waits for it; one that hangs on the way out is killed after a while.
stop_server() {
    [ -n "$server" ] || return 0
    kill -TERM "$server" 2>/dev/null
    (
        trap 'kill "$nap" 2>/dev/null; exit 0' TERM
        sleep 30 &
        nap=$!
        wait "$nap" && kill -KILL "$server" 2>/dev/null
    ) </dev/null >/dev/null 2>&1 &
    guard=$!
    wait "$server"
    kill -TERM "$guard" 2>/dev/null
    wait "$guard" 2>/dev/null
    server=
}

cleanup() {
    stop_server
    [ -z "$lock" ] || rm -f "$lock"
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the server on number $1, whose lock this script holds; true once it takes connections.
start_server() {
    xauth -q -f "$dir/auth" add ":$1" . "$cookie" >>"$dir/log" 2>&1 || return 1
    rm -f "$dir/ready"
    mkfifo -m 0600 "$dir/ready" || return 1
    Xvfb ":$1" -displayfd 3 -auth "$dir/auth" -nolisten tcp -noreset -screen 0 "$screen" \
        3>"$dir/ready" </dev/null >>"$dir/log" 2>&1 &
    server=$!
    # The server writes its number once it takes connections, and ends the pipe if it fails.
    [ "$(timeout 60 head -n 1 "$dir/ready")" = "$1" ] && return 0
    stop_server
    xauth -q -f "$dir/auth" remove ":$1" >>"$dir/log" 2>&1
    return 1
}

# The abstract sockets bound in this network namespace, " 0 100 " say: no file shows them.
held=" $(awk '$NF ~ /^@\/tmp\/\.X11-unix\/X[0-9]+$/ { sub(/^.*X/, "", $NF); print $NF }' \
    /proc/net/unix 2>/dev/null | tr '\n' ' ') "
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%10d\n' "$$" >"$dir/lock" && chmod 0444 "$dir/lock" || exit 1
: >"$dir/auth"

n=$((first - 1))
display=
while [ "$n" -lt "$last" ] && [ "$starts" -gt 0 ]; do
    n=$((n + 1))
    case $held in *" $n "*) continue ;; esac
    # Another server's, even a stale one (a socket file alone: a server's of another network
    # namespace, whose abstract socket is out of sight).
    for f in "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n"; do
        { [ -e "$f" ] || [ -L "$f" ]; } && continue 2
    done
    ln -T "$dir/lock" "/tmp/.X$n-lock" 2>/dev/null || continue
    lock=/tmp/.X$n-lock
    starts=$((starts - 1))
    if start_server "$n"; then
        display=$n
        break
    fi
    rm -f "$lock"
    lock=
done
if [ -z "$display" ]; then
    say "no virtual display could be started; the server's last words:"
    tail -n 5 "$dir/log" >&2
    exit 1
fi

export DISPLAY=":$display" XAUTHORITY="$dir/auth"
"$@"
status=$?
exit "$status"
