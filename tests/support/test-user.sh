#!/usr/bin/env bash
# Makes the unprivileged system user that the tests of rights and elevation run programs as:
# "orvantix-test" with a group and a home folder of its own. Idempotent and safe to run from
# several tests at once. Without root there is nothing to do: those tests skip.
set -euo pipefail

name=orvantix-test
if [ "$(id -u)" -ne 0 ] || id -u "$name" >/dev/null 2>&1; then
    exit 0
fi
# useradd takes a lock of its own on the password files, but two runs may both find the user
# missing: the loser's "already exists" is success.
exec 9>/run/orvantix-test-user.lock
flock 9
if ! id -u "$name" >/dev/null 2>&1; then
    useradd --system --user-group --create-home --home-dir "/var/lib/$name" \
        --shell /bin/sh "$name"
fi
