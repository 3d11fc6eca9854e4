// Administrator rights: the test and the request for an elevated copy of the program.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvantix::platform {

// The program that asks the user for rights and runs another program with them.
inline constexpr const char* kElevatorPath = "/usr/bin/pkexec";

// True when the process may set up a tunnel: effective uid 0, or CAP_NET_ADMIN in its effective
// capability set. False on any failure.
bool is_admin() noexcept;

// Asks `elevator` (pkexec) to start this program's own executable again with its own
// arguments, each one argument of its own, never through a shell. The new copy gets the display
// variables (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, when set) and `environment`,
// since the elevator clears the environment. The elevator runs under a detached intermediate
// process, so it outlives the client, which may end right after. True once the elevator has
// started; false when it is missing or cannot be started. Never throws.
bool relaunch_elevated(
    const std::filesystem::path& elevator,
    const std::vector<std::pair<std::string, std::string>>& environment) noexcept;

}  // namespace orvantix::platform
