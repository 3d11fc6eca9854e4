#!/usr/bin/env bash
# `cmake --install` of a built tree into a temporary DESTDIR, never the real system: the program
# folder under the prefix (the program, its launcher and its autostart rule programs, the page, the
# icon, the CA bundle), the desktop menu entry in the system data folder, which runs the installed
# program, and the polkit actions in /usr/share/polkit-1/actions (the only folder polkitd reads),
# whose targets are the installed launcher and rule program; nothing else. Once with the
# configured prefix, once with one that holds a blank.
#   install_test.sh <build folder> <source folder> <configured prefix> <system data folder>
#                   <CA bundle>
set -uo pipefail
build=$1
src=$2
configured=$3
data_dir=$4
ca=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$(cd "$(dirname "$0")" && pwd)/../support/checks.sh"
same() { cmp -s "$1" "$2" || fail "$2 is not a copy of $1"; }

check_install() {
    local prefix=$1 exec=$2
    local dest=$tmp/dest
    rm -rf "$dest"
    local args=()
    [ "$prefix" != "$configured" ] && args=(--prefix "$prefix")
    if ! DESTDIR=$dest cmake --install "$build" "${args[@]}" >"$tmp/install.log" 2>&1; then
        fail "$prefix: install failed: $(cat "$tmp/install.log")"
        return
    fi
    local folder=$dest$prefix
    [ -x "$folder/orvantix-vpn" ] || fail "$prefix: no program"
    [ -x "$folder/orvantix-vpn-elevate" ] || fail "$prefix: no launcher"
    [ -x "$folder/orvantix-vpn-autostart-rule" ] || fail "$prefix: no autostart rule program"
    [ -x "$folder/orvantix-vpn-autostart-off" ] || fail "$prefix: no autostart switch-off program"
    diff -r "$src/ui" "$folder/ui" >/dev/null || fail "$prefix: ui/ differs from the source"
    same "$src/Logo.ico" "$folder/Logo.ico"
    same "$ca" "$folder/cacert.pem"

    local entry=$dest$data_dir/applications/orvantix-vpn.desktop
    if [ ! -f "$entry" ]; then
        fail "$prefix: no menu entry"
        return
    fi
    desktop-file-validate "$entry" >"$tmp/validate.log" 2>&1 ||
        fail "$prefix: the menu entry is not valid: $(cat "$tmp/validate.log")"
    grep -qx "Name=ORVANTIX VPN" "$entry" || fail "$prefix: entry name"
    grep -qx "Exec=$exec" "$entry" || fail "$prefix: entry runs $(grep ^Exec= "$entry")"
    grep -qx "Categories=Network;" "$entry" || fail "$prefix: entry categories"
    local icon
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -f "$dest$icon" ] || fail "$prefix: the entry's icon $icon is not installed"

    local action=$dest/usr/share/polkit-1/actions/org.orvantix.vpn.policy
    local program
    for program in orvantix-vpn-elevate orvantix-vpn-autostart-rule orvantix-vpn-autostart-off; do
        grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$prefix/$program</annotate>" \
            "$action" 2>/dev/null || fail "$prefix: no polkit action names the installed $program"
    done

    # Nothing beside the program folder, the menu entry and the polkit action.
    local unexpected
    unexpected=$(cd "$dest" && find . -type f | sed 's/^\.//' |
        grep -v -e "^$prefix/" -e "^$data_dir/applications/orvantix-vpn.desktop\$" \
            -e "^/usr/share/polkit-1/actions/org.orvantix.vpn.policy\$")
    [ -z "$unexpected" ] || fail "$prefix: also installed: $unexpected"
}

check_install "$configured" "$configured/orvantix-vpn"
check_install "$tmp/with blank" "\"$tmp/with blank/orvantix-vpn\""

finish "install test"
