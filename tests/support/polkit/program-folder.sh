# Sourced by the tests that run the launcher through the real pkexec and polkitd, with the test
# user's session of user-session.sh. Arguments of the sourcing script:
# LAUNCHER PROBE POLICY_IN RULE_PROGRAM OFF_PROGRAM.
#
# Gives, besides what user-session.sh gives: a program folder as installed, $work/program (root's,
# written by nobody else), holding copies of the launcher ($launcher) and of the autostart rule
# programs, and PROBE as the client; and the polkit actions for those programs, $policy.

source "$(dirname "${BASH_SOURCE[0]}")/user-session.sh"
launcher_built=$1 probe_built=$2 policy_in=$3 rule_program_built=$4 off_program_built=$5

mkdir -m 0755 "$work/program"
install -m 0755 "$launcher_built" "$work/program/orvantix-vpn-elevate"
install -m 0755 "$rule_program_built" "$work/program/orvantix-vpn-autostart-rule"
install -m 0755 "$off_program_built" "$work/program/orvantix-vpn-autostart-off"
install -m 0755 "$probe_built" "$work/program/orvantix-vpn"
launcher="$work/program/orvantix-vpn-elevate"
policy="$work/org.orvantix.vpn.policy"
sed "s|@ORVANTIX_PREFIX@/|$work/program/|" "$policy_in" >"$policy"

