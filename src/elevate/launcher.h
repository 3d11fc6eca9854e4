// The launcher orvantix-vpn-elevate: how a desktop user's client gets network rights.
//
// Started as a user, it asks pkexec to run it again as root (the polkit action names it); started
// at logon (platform/logon_start.h), it first asks polkitd without a prompt whether the user's
// autostart grant is there, and without it starts the client as the user, without rights. Run
// as root by pkexec, it takes the user from PKEXEC_UID, checks that its parent (the copy the
// user started) runs as that user, and then either starts its sibling client as that user with
// no capability and the session's allowed variables, beside a core host (core_host.h) holding
// the network capabilities for the client's cores, or, with "--autostart-rule
// enable|disable", writes or removes that user's polkit rule for autostart. Root without
// PKEXEC_UID is refused. A program folder that anybody but root may change, itself or through
// a folder above it, is refused as the user already, before pkexec asks. Refusals print the reason
// on stderr and end with 127, as pkexec's own refusal does, so the asking client knows that nothing
// was started.
#pragma once

namespace orvantix::elevate {

// The whole program; the return value is its exit status (it does not return once the client
// runs). The process that pkexec started becomes the client, so pkexec's status is the client's.
int run_launcher(int argc, char** argv);

}  // namespace orvantix::elevate
