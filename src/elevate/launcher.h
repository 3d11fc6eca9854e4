// The launcher orvantix-vpn-elevate: how a desktop user's client gets network rights.
//
// A program that pkexec runs as root (pkexec_program.h) under the connect action. Started at
// logon (platform/logon_start.h), it first asks polkitd without a prompt whether the user's
// autostart grant is there, and without it starts the client as the user, without rights. Run as
// root by pkexec, it starts its sibling client as the user who asked, with no capability and the
// session's allowed variables, beside a core host (core_host.h) holding the network capabilities
// for the client's cores. It never changes the autostart rule: "--autostart-rule" among its
// arguments is refused as the user and as root alike (the rule program, rule_program.h, has an
// action of its own). Refusals print the reason on stderr and end with 127, as pkexec's own refusal
// does, so the asking client knows that nothing was started.
#pragma once

namespace orvantix::elevate {

// The whole program; the return value is its exit status (it does not return once the client
// runs). The process that pkexec started becomes the client, so pkexec's status is the client's.
int run_launcher(int argc, char** argv);

}  // namespace orvantix::elevate
