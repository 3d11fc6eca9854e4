// The autostart rule program orvantix-vpn-autostart-rule: writes ("enable") or removes
// ("disable") the polkit rule that lets the user who asked start the launcher beside it without a
// password (autostart_rule.h).
//
// A program that pkexec runs as root (pkexec_program.h) under an action of its own, whose target
// is this program's own path: pkexec chooses the action by the path alone, so no grant of the
// connect action, kept or by the rule, ever reaches it, and the administrator is shown what is
// granted. Any other argument is refused before anybody is asked; so is a launcher beside it that
// is not root's alone. Refusals print the reason on stderr and end with 127.
#pragma once

namespace orvantix::elevate {

// The whole program; the return value is its exit status (0 once the rule is as asked).
int run_rule_program(int argc, char** argv);

}  // namespace orvantix::elevate
