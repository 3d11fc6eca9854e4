#!/usr/bin/env bash
# scripts/uninstall after `cmake --install` into a temporary DESTDIR, with what users and the
# launcher add later (autostart rules, a data folder, an autostart entry) and files of other
# programs beside ours: afterwards nothing of ours is left but the users' own files, the shared
# folders and the other programs' files stay, and the autostart entry left is named. From the
# install's manifest, and when that is gone from the build folder's layout or, without a build
# folder, from the layout of a fresh configure.
#   uninstall_test.sh <build folder> <source folder> <configured prefix> <system data folder>
set -uo pipefail
build=$1
src=$2
configured=$3
data_dir=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$(cd "$(dirname "$0")" && pwd)/../support/checks.sh"
home=$(getent passwd "$(id -u)" | cut -d: -f6)

# Installs into $dest and keeps the manifest of that install in $tmp/kept. Other tests install
# from the same build folder at the same time and rewrite its manifest, so it is taken only when
# it names exactly the files this install put.
install_keeping_manifest() {
    local prefix=$1
    local args=()
    [ "$prefix" != "$configured" ] && args=(--prefix "$prefix")
    for _ in 1 2 3 4 5; do
        rm -rf "$dest" "$tmp/kept"
        mkdir -p "$tmp/kept"
        DESTDIR=$dest cmake --install "$build" "${args[@]}" >"$tmp/install.log" 2>&1 || return 1
        cp "$build/install_manifest.txt" "$tmp/kept/" 2>/dev/null || continue
        if diff <(sed 's|/\./|/|' "$tmp/kept/install_manifest.txt" | sort) \
            <(cd "$dest" && find . -type f | sed 's/^\.//' | sort) >/dev/null; then
            return 0
        fi
    done
    return 1
}

round_trip() {
    local label=$1 prefix=$2 source_of_list=$3
    dest=$tmp/dest
    if ! install_keeping_manifest "$prefix"; then
        fail "$label: install failed: $(cat "$tmp/install.log")"
        return
    fi
    local uninstall_build=$tmp/kept cmake_args=()
    if [ "$source_of_list" = "build's layout" ]; then
        uninstall_build=$tmp/stopped
        mkdir -p "$uninstall_build"
        # As a build folder configured with this prefix lays it out.
        sed "s|^$configured/|$prefix/|" "$build/install_layout.txt" \
            >"$uninstall_build/install_layout.txt"
    elif [ "$source_of_list" = "fresh layout" ]; then
        uninstall_build=$tmp/gone
        mkdir -p "$uninstall_build"
        cmake_args=("-DCMAKE_INSTALL_PREFIX=$prefix" "-DORVANTIX_SYSTEM_DATA_DIR=$data_dir")
    fi

    local rules=$dest/etc/polkit-1/rules.d
    mkdir -p "$rules" "$dest$home/.local/share/OrvantixVPN" "$dest$home/.config/autostart"
    echo '// rule' >"$rules/60-orvantix-vpn-autostart-4242.rules"
    echo '// half-written' >"$rules/.60-orvantix-vpn-autostart-4243.rules.tmp"
    echo '// not ours' >"$rules/50-other.rules"
    echo '{}' >"$dest$home/.local/share/OrvantixVPN/settings.json"
    echo '[Desktop Entry]' >"$dest$home/.config/autostart/orvantix-vpn.desktop"
    echo '[Desktop Entry]' >"$dest$data_dir/applications/other.desktop"
    # A folder of the program folder that held nothing of ours stays too.
    mkdir -p "$dest$prefix/ui/added by hand"
    echo x >"$dest$prefix/ui/added by hand/note"

    if ! DESTDIR=$dest BUILD_DIR=$uninstall_build bash "$src/scripts/uninstall" "${cmake_args[@]}" \
        >"$tmp/uninstall.log" 2>&1; then
        fail "$label: uninstall failed: $(cat "$tmp/uninstall.log")"
        return
    fi

    local left expected
    left=$(cd "$dest" && find . \( -type f -o -type l \) | sed 's/^\.//' | sort)
    expected=$(printf '%s\n' "$home/.local/share/OrvantixVPN/settings.json" \
        "$home/.config/autostart/orvantix-vpn.desktop" /etc/polkit-1/rules.d/50-other.rules \
        "$data_dir/applications/other.desktop" "$prefix/ui/added by hand/note" | sort)
    [ "$left" = "$expected" ] || fail "$label: left after uninstall:
$left
expected:
$expected"
    # Emptied folders of the program folder go, shared folders stay.
    local folders
    folders=$(cd "$dest$prefix" && find . -type d | sort | tr '\n' ' ')
    [ "$folders" = ". ./ui ./ui/added by hand " ] || fail "$label: program folder's folders left: $folders"
    [ -d "$dest$data_dir/polkit-1/actions" ] || fail "$label: the shared actions folder was removed"
    [ -d "$rules" ] || fail "$label: polkit's rules folder was removed"
    grep -qF "Autostart entry left: $dest$home/.config/autostart/orvantix-vpn.desktop" \
        "$tmp/uninstall.log" || fail "$label: the autostart entry left is not named"

    # Without the added folder the program folder goes as a whole.
    rm -rf "$dest$prefix/ui/added by hand"
    DESTDIR=$dest BUILD_DIR=$uninstall_build bash "$src/scripts/uninstall" "${cmake_args[@]}" \
        >"$tmp/uninstall.log" 2>&1 || fail "$label: a second uninstall failed"
    [ ! -e "$dest$prefix" ] || fail "$label: the emptied program folder stays"
}

round_trip "from the manifest" "$configured" manifest
round_trip "from the manifest, a prefix with a blank" "$tmp/with blank" manifest
round_trip "from the build's layout" "$tmp/with blank" "build's layout"
round_trip "from a fresh configure's layout" "$configured" "fresh layout"

finish "uninstall test"
