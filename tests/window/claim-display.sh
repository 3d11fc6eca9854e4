# Claims a display number for a virtual display, for sourcing by sh scripts (dash included).
#   claim_display [folder]  sets $display to the number claimed and leaves descriptor 9 open with
#                           the claim's lock held: the claim lasts as long as 9 stays open (in
#                           this shell and in whatever it execs or starts).
# Two runs that look for a free number together can pick the same one (xvfb-run -a only looks for
# a number without a server), and the later one's program then meets the other's server. So each
# run holds a lock on its number, in one folder for all users of the machine (the numbers are the
# machine's; /tmp/orvantix-displays unless told): open to all and sticky, as /tmp itself, with the
# lock files readable by all. A lock is opened for reading where it exists (flock needs no more,
# and another user's file may be read but not written) and made where it does not. A lock that
# cannot be opened is skipped, not fatal: `command` keeps a failed redirect on exec from ending
# the shell, as dash would. Where the shared folder is not open to all (made by hand, say), or no
# number could be claimed in it (another user's locks, unreadable), the claims go to a folder of
# this user's own beside it. The lock files stay: removing one that another run holds would let a
# third run claim the same number.

claim_display() {
    _claims=${1:-/tmp/orvantix-displays}
    mkdir -m 1777 "$_claims" 2>/dev/null
    # Shared only where root (or this user) made it: whoever owns the folder could put anything
    # in place of a lock.
    _owner=$(stat -c %u "$_claims" 2>/dev/null)
    if [ ! -L "$_claims" ] && [ -d "$_claims" ] && [ -k "$_claims" ] && [ -w "$_claims" ] &&
        { [ "$_owner" = 0 ] || [ "$_owner" = "$(id -u)" ]; } && _claim_display_in "$_claims"; then
        return 0
    fi
    _claims=$_claims-$(id -u)
    mkdir -m 0700 "$_claims" 2>/dev/null
    if [ -L "$_claims" ] || [ ! -d "$_claims" ] || [ ! -O "$_claims" ]; then
        echo "with-display: $_claims is not a folder of this user's own" >&2
        return 1
    fi
    _claim_display_in "$_claims" && return 0
    echo "with-display: no free display number" >&2
    return 1
}

_claim_display_in() {
    display=99
    while [ "$display" -lt 999 ]; do
        display=$((display + 1))
        { [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; } && continue
        _lock=$1/$display.lock
        if [ -e "$_lock" ] || [ -L "$_lock" ]; then
            # Anything but a plain file (a pipe would block the open) is someone else's doing.
            { [ -f "$_lock" ] && [ ! -L "$_lock" ]; } || continue
            { command exec 9<"$_lock"; } 2>/dev/null || continue
        else
            # Made afresh (noclobber: never through a link someone put there since).
            _mask=$(umask)
            _flags=$-
            umask 022
            set -C
            _made=0
            { command exec 9>"$_lock"; } 2>/dev/null && _made=1
            case $_flags in *C*) ;; *) set +C ;; esac
            umask "$_mask"
            [ "$_made" = 1 ] || continue
        fi
        flock -n 9 && return 0
    done
    return 1
}
