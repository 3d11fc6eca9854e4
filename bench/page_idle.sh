#!/usr/bin/env bash
# The idle cost of the window: the real program, signed in against the demo service, its window
# shown under a virtual display and nobody using it. After a settling time it reads the CPU time
# of the web engine's processes and of the client from /proc, waits, reads again and prints each
# one's share of one core over that time.
#   bench/page_idle.sh [BUILD_DIR] [SECONDS] [SETTLE_SECONDS]
# BUILD_DIR is a plain build with the tests (as scripts/run --demo makes: build-demo), holding the
# program, the stand-in core, the demo service and the test CA. PAGE_DIR=<folder> shows another
# copy of the page (for example one taken from an earlier commit) in place of ui/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-demo}" && pwd)
seconds=${2:-60}
settle=${3:-60}

# A display and a session bus of its own, as the end-to-end test has.
if [ -z "${PAGE_IDLE_INNER:-}" ]; then
    export PAGE_IDLE_INNER=1
    exec "$root/tests/window/with-display.sh" dbus-run-session -- \
        bash "$0" "$build" "$seconds" "$settle"
fi

source "$root/tests/support/demo/demo_env.sh"
client_pid=
cleanup() {
    set +e
    if [ -n "$client_pid" ]; then
        kill "$client_pid" 2>/dev/null
        wait "$client_pid" 2>/dev/null
    fi
    demo_stop
}
trap cleanup EXIT

demo_start "$build/src/shell/orvantix-vpn" "$build/tests/stand_in_core/orvantix_stand_in_core" \
    "$build/tests/support/demo/orvantix-demo-service" "$build/tests/pki/ca.pem" "$root"
if [ -n "${PAGE_DIR:-}" ]; then
    rm -rf "$demo_dir/program/ui"
    cp -r "$PAGE_DIR" "$demo_dir/program/ui"
fi
printf '%s' demo-session-token >"$demo_data/session.token"

"$demo_program" >"$demo_dir/client.out" 2>&1 &
client_pid=$!
for _ in $(seq 600); do
    grep -q "^GET /api/vpn/config" "$demo_requests" 2>/dev/null && break
    kill -0 "$client_pid" 2>/dev/null || { cat "$demo_dir/client.out" >&2; exit 1; }
    sleep 0.1
done
grep -q "^GET /api/vpn/config" "$demo_requests" || { echo "the page never signed in" >&2; exit 1; }
# The start's own work (the first server check among it) ends first, and the page has then found
# nothing new for a while.
sleep "$settle"

# Every process below the client, the client itself first.
family() {
    local pids=("$1") i=0 pid child
    while [ $i -lt ${#pids[@]} ]; do
        pid=${pids[$i]}
        for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
            pids+=("$child")
        done
        i=$((i + 1))
    done
    echo "${pids[@]}"
}
# "<pid> <name> <user+system ticks>" for each process of the family.
ticks() {
    local pid
    for pid in $(family "$client_pid"); do
        [ -r /proc/"$pid"/stat ] || continue
        # The name may hold blanks: the fields after it are counted from its closing bracket.
        awk -v pid="$pid" '{
            line = $0; name = line; sub(/^[^(]*\(/, "", name); sub(/\)[^)]*$/, "", name);
            sub(/^.*\) /, "", line); split(line, f, " ");
            gsub(/ /, "_", name); print pid, name, f[12] + f[13] }' /proc/"$pid"/stat
    done
}

before=$(ticks)
start_ns=$(date +%s%N)
sleep "$seconds"
after=$(ticks)
elapsed_ns=$(($(date +%s%N) - start_ns))
kill -0 "$client_pid" 2>/dev/null || { echo "the client ended during the run" >&2; exit 1; }

hz=$(getconf CLK_TCK)
join <(sort <<<"$before") <(sort <<<"$after") |
    awk -v hz="$hz" -v ns="$elapsed_ns" -v client="$client_pid" '
        $1 == client { who = "client" }
        $1 != client { who = $2 }
        $2 != $4 { next }
        { used[who] += ($5 - $3) / hz }
        END {
            for (w in used) printf "%-18s %6.2f%% of a core\n", w, 100 * used[w] / (ns / 1e9)
        }' | sort
echo "over ${seconds} s, signed in and idle, window shown"
