// The launcher orvantix-vpn-elevate: how a desktop user's client gets network rights.
//
// Started as a user, it asks pkexec to run it again as root (the polkit action names it). Run
// as root by pkexec, it takes the user from PKEXEC_UID, checks that its parent (the copy the
// user started) runs as that user, and then either starts its sibling client as that user with
// the network capabilities and the session's allowed variables, or, with "--autostart-rule
// enable|disable", writes or removes that user's polkit rule for autostart. Root without
// PKEXEC_UID is refused. A program folder that anybody but root may change is refused as the
// user already, before pkexec asks. Refusals print the reason on stderr and end with 127, as
// pkexec's own refusal does, so the asking client knows that nothing was started.
#pragma once

namespace orvantix::elevate {

// The whole program; the return value is its exit status (it does not return once the client
// runs).
int run_launcher(int argc, char** argv);

}  // namespace orvantix::elevate
