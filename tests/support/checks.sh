# What the shell tests share, for sourcing by bash scripts: `fail` counts a failed case and says
# why, `wait_until` polls a condition, `finish` ends the script with the outcome.

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Polls `$@` every 0.1 s for up to a minute (a loaded machine); false when it never held.
wait_until() {
    local i
    for i in $(seq 600); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# Ends the script: 0 and "<what>: all cases passed" when no case failed, else 1.
finish() {
    [ "$failures" -eq 0 ] && echo "$1: all cases passed"
    exit $((failures > 0))
}
