// Administrator rights: the test and the request for an elevated copy of the program.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvantix::platform {

// The program that asks the user for rights and runs another program with them.
inline constexpr const char* kElevatorPath = "/usr/bin/pkexec";

// Our launcher beside the client: the target of the polkit action, which runs the client with
// network rights as the desktop user.
inline constexpr const char* kLauncherFile = "orvantix-vpn-elevate";
inline constexpr const char* kPolkitActionId = "org.orvantix.vpn.elevate";
// The launcher's first argument for writing or removing the user's autostart rule, followed by
// "enable" or "disable".
inline constexpr const char* kRuleModeOption = "--autostart-rule";

// True when the process may set up a tunnel: effective uid 0, or CAP_NET_ADMIN in its effective
// capability set. False on any failure.
bool is_admin() noexcept;

// How long after the prompt is over an elevator that ended still counts as refused rather than
// as a program that ran and ended: a refusal ends it at once.
inline constexpr std::chrono::milliseconds kElevationGrace{1000};

// Asks `elevator` (pkexec) to start this program's own executable again with its own
// arguments, each one argument of its own, never through a shell. The new copy gets the display
// variables (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, when set) and `environment`,
// since the elevator clears the environment. The elevator runs under a detached intermediate
// process, so it outlives the client, which may end right after.
//
// Blocks the caller while the elevator asks for consent. The elevator holds descriptor 3 until
// it runs the program or ends; after that, true when it is still running `grace` later or ended
// with a status other than 126 and 127 (the program ran), false when it ended with 126 or 127
// (dismissed, refused, or the program could not be started) or by a signal, and false when it is
// missing or cannot be started. Never throws.
bool relaunch_elevated(const std::filesystem::path& elevator,
                       const std::vector<std::pair<std::string, std::string>>& environment,
                       std::chrono::milliseconds grace = kElevationGrace) noexcept;

}  // namespace orvantix::platform
