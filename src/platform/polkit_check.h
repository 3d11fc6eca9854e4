// Whether polkitd grants an action to a process now, asked so that nobody is ever asked for a
// password: pkcheck without --allow-user-interaction. Used where a prompt must not show (the
// logon start) and where a state is read (autostart's switch). No GLib: the launcher links this.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace orvantix::platform {

inline constexpr const char* kPkcheckPath = "/usr/bin/pkcheck";
// pkcheck's own call to polkitd gives up after D-Bus's 25 s; the rest is for its start.
inline constexpr std::chrono::milliseconds kPolkitCheckLimit{30000};
// The most of each of pkcheck's outputs that is kept (its details and its reason are a few
// lines): all of it up to this, its end beyond. A yes whose details went past it is no answer.
inline constexpr std::size_t kPolkitCheckOutputMax = 64u << 10;

struct PolkitGrant {
    bool granted = false;
    // Whether polkitd answered at all: false when pkcheck is missing, fails or takes too long.
    bool answered = false;
    // Why not, in one line (at most kReasonLineMax bytes, reason_line.h): pkcheck's own reason, or
    // what kept it from answering; empty when granted.
    std::string reason;
};

// Runs `pkcheck` (an absolute path, never searched; an empty environment) for `action_id` and the
// process `pid`, and waits `limit` at most for it to end, after which it is killed and counts as
// no answer; a process it left behind holding its outputs does not hold the answer up.
// Granted only when polkitd says yes outright (a rule or the action's defaults): a kept
// authentication, which lapses within minutes, is no grant. A refusal, a question that would need
// a password, a pkcheck that is missing, fails or takes too long: not granted. The reason is
// never blank. Never throws.
PolkitGrant check_polkit_grant(const char* pkcheck, const char* action_id, pid_t pid,
                               std::chrono::milliseconds limit = kPolkitCheckLimit) noexcept;

}  // namespace orvantix::platform
