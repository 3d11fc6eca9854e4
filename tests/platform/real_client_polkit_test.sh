#!/usr/bin/env bash
# The real client comes up with rights as the desktop user, through the real pkexec and polkitd.
# The build is installed as a package installs it (into a staging folder, which the polkit
# harness shows at the install prefix), with an asker beside the installed program that asks for
# rights as the client does. The asker runs as the unprivileged user orvantix-test with only
# that user's session: a session bus of its own, the virtual display with a cookie the user owns,
# private runtime and data folders, and a service address where nothing listens.
# - granted: the asker answers true and the installed client comes up as the user without any
#   capability, beside its core host (the installed launcher's code, as the user, the network
#   capabilities in its permitted set only, its memory and environment closed to the user); it
#   writes its log in the user's data folder, serves its tray menu on the user's session bus, runs
#   the web engine as the user without any capability either, a GTK module from the user's
#   settings.ini loaded into it can open no packet socket, bind no low port and switch no IP
#   forwarding, and "Выход" there ends it, its core host and the launcher above it without a
#   sanitizer report;
# - refused: the asker answers false and goes on, and no client comes up.
#
#   real_client_polkit_test.sh BUILD ASKER GTK_MODULE
# Run it through with-display.sh. Exits 77 (skip) where it cannot run: not root, no test user,
# or a part of polkit missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/polkit/user-session.sh"
source "$here/../support/tray-menu.sh"
build=$1 asker_built=$2 gtk_module_built=$3
[ -n "${DISPLAY:-}" ] || fail "no display: run it through with-display.sh"

# The install, staged as a package stages it.
umask 022
DESTDIR="$work/dest" cmake --install "$build" >"$work/install.log" ||
    fail "the install failed: $(tail -n 5 "$work/install.log")"
launcher=$(find "$work/dest" -type f -name orvantix-vpn-elevate)
folder=${launcher%/*}
prefix=${folder#"$work/dest"}
for file in orvantix-vpn orvantix-vpn-elevate ui/index.html Logo.ico cacert.pem; do
    [ -f "$folder/$file" ] || fail "the install has no $prefix/$file"
done
policy=$(find "$work/dest" -type f -name org.orvantix.vpn.policy)
grep -qF "<annotate key=\"org.freedesktop.policykit.exec.path\">$prefix/orvantix-vpn-elevate<" \
    "$policy" || fail "the installed action does not name $prefix/orvantix-vpn-elevate"
# The asker stands beside the client, so that its launcher is the installed one.
install -m 0755 "$asker_built" "$folder/orvantix-vpn-asker"
# Nobody but root may change a folder on the way to the program (the harness makes a missing
# part of the prefix in an overlay owned as its parent is).
[ "$(stat -c %U:%A "$folder")" = root:drwxr-xr-x ] || fail "the program folder: $(ls -ld "$folder")"
dir=$prefix
while [ "$dir" != / ]; do
    dir=$(dirname "$dir")
    [ -d "$dir" ] || continue
    [ "$(stat -c %u "$dir")" = 0 ] && [ $((0$(stat -c %a "$dir") & 022)) = 0 ] ||
        fail "$dir is not root's alone: $(ls -ld "$dir")"
done

# The user's session.
start_session_bus
tray_gdbus=("${as_user[@]}" LANG=C.UTF-8 DBUS_SESSION_BUS_ADDRESS="$bus" gdbus)
user_folder "$work/runtime"
xauth extract - "$DISPLAY" | "${as_user[@]}" xauth -q -f "$work/session/Xauthority" merge - ||
    fail "the display's cookie could not be handed to the user"
# The user's GTK settings load the user's module into every GTK program of the user's.
install -m 0644 "$gtk_module_built" "$work/gtk-module-probe.so"
user_folder "$work/config"
mkdir -p "$work/config/gtk-3.0"
printf '[Settings]\ngtk-modules=%s\n' "$work/gtk-module-probe.so" >"$work/config/gtk-3.0/settings.ini"
chown -R "$uid:$gid" "$work/config"
port=9
! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "something listens on port $port"
session=(PATH=/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8
    DISPLAY="$DISPLAY" XAUTHORITY="$work/session/Xauthority" XDG_RUNTIME_DIR="$work/runtime"
    DBUS_SESSION_BUS_ADDRESS="$bus" API_BASE_URL="http://127.0.0.1:$port")

# ask YES|NO DATA: the asker as the user, with DATA as its data folder, while polkit answers YES
# or NO; what it prints goes to DATA.out and DATA.err, where the client's output follows.
ask() {
    local status=0
    user_folder "$2"
    "$harness" --action "$policy" --grant "$user" "$1" org.orvantix.vpn.elevate \
        --bind "$folder" "$prefix" --bind "$work/config" "$home/.config" -- \
        "${as_user[@]}" "${session[@]}" ORVANTIX_VPN_DATA_DIR="$2" "$prefix/orvantix-vpn-asker" \
        </dev/null >"$2.out" 2>"$2.err" || status=$?
    [ "$status" != 77 ] || exit 77
    [ "$status" = 0 ] || fail "the asker ended with $status: $(cat "$2.err")"
}

# find_client: true when the installed client runs; its process id in client_pid.
find_client() {
    local exe
    for exe in /proc/[0-9]*/exe; do
        if [ "$exe" -ef "$folder/orvantix-vpn" ]; then
            client_pid=${exe//[^0-9]/}
            return 0
        fi
    done 2>/dev/null
    return 1
}

field() { sed -n "s/^$2:\t//p" "/proc/$1/status"; }

# descendants PID: every process below PID.
descendants() {
    local child
    for child in $(pgrep -P "$1"); do
        echo "$child"
        descendants "$child"
    done
}

web_engine_runs() {
    local pid
    for pid in $(descendants "$client_pid"); do
        [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == */WebKit*Process ]] && return 0
    done
    return 1
}

started_by_test() { grep -q "Запуск ORVANTIX VPN" "$data/logs/client.log" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# Granted.
data=$work/data-granted
ask YES "$data"
[ "$(cat "$data.out")" = $'answer=true\nrunning' ] ||
    fail "granted: the asker printed: $(cat "$data.out")"
wait_until find_client || fail "granted: no client came up: $(cat "$data.err")"
started_pids+=("$client_pid")
ids="$uid	$uid	$uid	$uid"
[ "$(field "$client_pid" Uid)" = "$ids" ] || fail "the client runs as $(field "$client_pid" Uid)"
caps=0000000000003400 # CAP_NET_BIND_SERVICE, CAP_NET_ADMIN, CAP_NET_RAW
none=0000000000000000
for set in CapPrm CapEff CapInh CapAmb; do
    [ "$(field "$client_pid" "$set")" = "$none" ] ||
        fail "the client's $set: $(field "$client_pid" "$set")"
done
# The core host: the launcher's code running as the user with the capabilities permitted.
host_pid=
for pid in $(pgrep -u "$uid"); do
    if [ "/proc/$pid/exe" -ef "$folder/orvantix-vpn-elevate" ] &&
        [ "$(field "$pid" CapPrm)" = "$caps" ]; then
        host_pid=$pid
    fi
done 2>/dev/null
[ -n "$host_pid" ] || fail "no core host with the network capabilities beside the client"
started_pids+=("$host_pid")
[ "$(field "$host_pid" Uid)" = "$ids" ] || fail "the core host runs as $(field "$host_pid" Uid)"
for set in CapEff CapInh CapAmb; do
    [ "$(field "$host_pid" "$set")" = "$none" ] ||
        fail "the core host's $set: $(field "$host_pid" "$set")"
done
for file in environ mem; do
    ! "${as_user[@]}" cat "/proc/$host_pid/$file" >/dev/null 2>&1 ||
        fail "the user can read the core host's $file"
done
launcher_pid=$(field "$client_pid" PPid)
[ "/proc/$launcher_pid/exe" -ef "$folder/orvantix-vpn-elevate" ] ||
    fail "the client's parent is not the installed launcher"
wait_until started_by_test || fail "no start line in the user's data folder: $(cat "$data.err")"
[ "$(stat -c %u "$data/logs/client.log")" = "$uid" ] || fail "the log is not the user's"
wait_until find_quit_item || fail "no tray menu on the user's session bus: $(cat "$data.err")"
wait_until web_engine_runs || fail "the web engine did not start"
for pid in $(descendants "$client_pid"); do
    [ "$(field "$pid" Uid)" = "$ids" ] ||
        fail "$(readlink "/proc/$pid/exe") runs as $(field "$pid" Uid)"
    for set in CapPrm CapEff CapAmb; do
        [ "$(field "$pid" "$set")" = "$none" ] ||
            fail "$(readlink "/proc/$pid/exe")'s $set: $(field "$pid" "$set")"
    done
done
# The user's module ran inside the client and got none of the network rights.
probe=$work/runtime/gtk-module-probe
grep -q "^$folder/orvantix-vpn \|^$prefix/orvantix-vpn " "$probe" 2>/dev/null ||
    fail "the user's GTK module did not run in the client: $(cat "$probe" 2>&1)"
! grep -E "(packet|port|ip_forward)=ok" "$probe" >&2 ||
    fail "the user's GTK module used network rights (above)"
choose_quit || fail "the quit item could not be chosen"
# The shut-down may take the supervisor's, the tester's and the heartbeat's full times.
wait_until gone "$client_pid" || fail "the client did not end after quit"
wait_until gone "$launcher_pid" || fail "the launcher did not end after the client"
wait_until gone "$host_pid" || fail "the core host did not end after the client"
! grep -E "Sanitizer|runtime error" "$data.err" >&2 || fail "the client's sanitizer report above"

# Refused.
data=$work/data-refused
ask NO "$data"
[ "$(cat "$data.out")" = $'answer=false\nrunning' ] ||
    fail "refused: the asker printed: $(cat "$data.out")"
! find_client || fail "refused: a client came up"
# The asker's own line with pkexec's reason is all the data folder holds: no client wrote to it.
[ "$(find "$data" -mindepth 1 -not -path "$data/logs" -not -path "$data/logs/client.log")" = "" ] ||
    fail "refused: the data folder holds: $(find "$data" -mindepth 1)"
[ "$(grep -vc "Права администратора не получены: .*Not authorized" "$data/logs/client.log")" = 0 ] ||
    fail "refused: the log: $(cat "$data/logs/client.log")"
echo PASS
