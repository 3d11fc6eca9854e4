#!/usr/bin/env bash
# The display claim of with-display.sh (claim-display.sh), run by dash as the unprivileged test
# user where root has claimed before, in a folder of the test's own (no server is started):
# - root's open folder with root's locks: one unreadable, one held, the others readable: the
#   user claims a readable one of root's, past the two;
# - root's open folder with every lock unreadable, and root's closed folder: the user claims in
#   a folder of its own beside it;
# - no folder yet: the user makes it open to all; root, not trusting a folder of the user's,
#   claims beside it;
# - a pipe and a link the user put in root's folder in place of locks: skipped.
# Exits 77 (skip) without root or without the test user.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/checks.sh"
user=orvantix-test
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root" >&2; exit 77; }
id -u "$user" >/dev/null 2>&1 || { echo "SKIP: no user $user" >&2; exit 77; }
uid=$(id -u "$user")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 1777 "$tmp"
# The claim as the test user reads it: the source tree may lie where only root may read (a clone
# in a private temporary folder).
scripts=$tmp/scripts
mkdir -m 0755 "$scripts"
install -m 0644 "$here/claim-display.sh" "$scripts/"

# claim AS FOLDER: prints "<number> <owner of its lock> <folder of its lock>" as AS (root or
# user) claimed it, or what the claim said.
claim() {
    local as=()
    [ "$1" = user ] && as=(setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups --)
    "${as[@]}" env -i PATH=/usr/bin:/bin sh -c '
        . "$1/claim-display.sh"
        claim_display "$2" || exit 1
        lock=$(readlink "/proc/$$/fd/9")
        echo "$display $(stat -c %U "$lock") $(dirname "$lock")"' sh "$scripts" "$2" 2>&1
}

# Lock files for every number, as root's earlier runs leave them.
root_locks() {
    mkdir -p "$1"
    chmod "$2" "$1"
    for n in $(seq 100 999); do
        : >"$1/$n.lock"
        chmod "$3" "$1/$n.lock"
    done
}

# 100 and 101 are root's locks that must be skipped. The claim itself passes any number with a
# server, and the servers of the tests running beside this one come and go meanwhile: a number
# looked up here in advance could be taken or freed by the time of the claim.
first=102

shared=$tmp/readable
root_locks "$shared" 1777 0644
chmod 0600 "$shared/100.lock"
exec 8<"$shared/101.lock"
flock -n 8 || fail "root could not hold 101"
out=$(claim user "$shared" 8<&-)
# What counts is root's lock: another test's server may move the claim further on.
read -r number owner folder <<<"$out"
[ "$owner" = root ] && [ "$folder" = "$shared" ] && [ "${number:-0}" -ge "$first" ] ||
    fail "root's readable locks: $out"
exec 8<&-

for case in "unreadable 1777" "closed 0755"; do
    read -r name mode <<<"$case"
    root_locks "$tmp/$name" "$mode" 0600
    out=$(claim user "$tmp/$name")
    read -r number owner folder <<<"$out"
    [ "$owner" = "$user" ] && [ "$folder" = "$tmp/$name-$uid" ] || fail "root's $name folder: $out"
done

out=$(claim user "$tmp/new")
read -r number owner folder <<<"$out"
[ "$owner" = "$user" ] && [ "$folder" = "$tmp/new" ] || fail "no folder yet: $out"
[ "$(stat -c %a "$tmp/new")" = 1777 ] || fail "no folder yet: made $(stat -c %a "$tmp/new")"
[ "$(stat -c %a "$tmp/new/$number.lock")" = 644 ] ||
    fail "no folder yet: the lock made $(stat -c %a "$tmp/new/$number.lock")"
# Whoever owns the folder could put anything in place of a lock: root claims beside it.
out=$(claim root "$tmp/new")
read -r number owner folder <<<"$out"
[ "$folder" = "$tmp/new-0" ] || fail "root after the user: $out"

# In root's folder, open to all, the user puts a pipe and a link in place of locks: root neither
# waits on the pipe nor makes a file through the link.
mkdir -m 1777 "$tmp/planted"
setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups -- \
    sh -c 'mkfifo "$1/100.lock" && ln -s "$2" "$1/101.lock"' sh "$tmp/planted" "$tmp/made-by-root"
out=$(timeout 60 bash -c "$(declare -f claim); $(declare -p uid user scripts); claim root '$tmp/planted'")
read -r number owner folder <<<"$out"
[ "$folder" = "$tmp/planted" ] && [ "${number:-0}" -ge "$first" ] || fail "planted: $out"
[ ! -e "$tmp/made-by-root" ] || fail "planted: root made a file through the link"

finish "display claims"
