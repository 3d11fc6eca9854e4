// The autostart rule programs: orvantix-vpn-autostart-rule writes (argument "enable") the polkit
// rule that lets the user who asked start the launcher beside it without a password
// (autostart_rule.h); orvantix-vpn-autostart-off (no argument) removes that user's rule.
//
// Programs that pkexec runs as root (pkexec_program.h), each under an action of its own whose
// target is its own path: pkexec chooses the action by the path alone, so no grant of the
// connect action, kept or by the rule, ever reaches them. Writing the lasting grant needs an
// administrator, who is shown what is granted; removing it needs only the user, and only ever
// touches the rule of the user behind pkexec (PKEXEC_UID, which pkexec sets). Any other argument
// is refused before anybody is asked; so is a launcher beside them that is not root's alone.
// Refusals print the reason on stderr and end with 127.
#pragma once

namespace orvantix::elevate {

// The whole rule program; the return value is its exit status (0 once the rule is written).
int run_rule_program(int argc, char** argv);

// The whole switch-off program; the return value is its exit status (0 once the user's rule is
// gone).
int run_rule_off_program(int argc, char** argv);

}  // namespace orvantix::elevate
