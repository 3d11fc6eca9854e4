# Sourced by the tests that run the launcher through the real pkexec and polkitd, with the test
# user's session of user-session.sh. Arguments of the sourcing script: LAUNCHER PROBE POLICY_IN.
#
# Gives, besides what user-session.sh gives: a program folder as installed, $work/program (root's,
# written by nobody else), holding a copy of the launcher ($launcher) and PROBE as the client; and
# the polkit action for that launcher, $policy.

source "$(dirname "${BASH_SOURCE[0]}")/user-session.sh"
launcher_built=$1 probe_built=$2 policy_in=$3

mkdir -m 0755 "$work/program"
install -m 0755 "$launcher_built" "$work/program/orvantix-vpn-elevate"
install -m 0755 "$probe_built" "$work/program/orvantix-vpn"
launcher="$work/program/orvantix-vpn-elevate"
policy="$work/org.orvantix.vpn.policy"
sed "s|@ORVANTIX_PREFIX@/orvantix-vpn-elevate|$launcher|" "$policy_in" >"$policy"

