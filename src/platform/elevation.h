// Administrator rights: the test and the request for an elevated copy of the program.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvantix::platform {

// The program that asks the user for rights and runs another program with them.
inline constexpr const char* kElevatorPath = "/usr/bin/pkexec";

// Our launcher beside the client: the target of the polkit action, which runs the client with
// network rights as the desktop user.
inline constexpr const char* kLauncherFile = "orvantix-vpn-elevate";
inline constexpr const char* kPolkitActionId = "org.orvantix.vpn.elevate";
// The program beside the launcher that writes the user's autostart rule as root, and the one
// that removes it: each the target of a polkit action of its own (an administrator's password to
// write the lasting grant, the user's own to withdraw it). Paths of their own, since pkexec picks
// the action by the program's path.
inline constexpr const char* kAutostartRuleFile = "orvantix-vpn-autostart-rule";
inline constexpr const char* kAutostartOffFile = "orvantix-vpn-autostart-off";
// The descriptor through which the client learns that the prompt is over. The launcher hands it
// to pkexec and closes its own copy; pkexec keeps every descriptor from 3 up open while it asks
// and marks them close-on-exec only once the authorisation was given, so it closes when pkexec
// runs the program or ends.
inline constexpr int kPromptWatchFd = 3;
// The descriptor through which a client started by the launcher reaches its core host (see
// platform/core_host.h). The client takes it over first thing and moves it out of the way, so
// that no child inherits it.
inline constexpr int kCoreHostFd = 3;
// The folder of polkit's local rules (root only) and the name of a user's autostart rule in it,
// which lets that user run the launcher without a password.
inline constexpr const char* kPolkitRulesFolder = "/etc/polkit-1/rules.d";
inline constexpr std::string_view kAutostartRuleHead = "60-orvantix-vpn-autostart-";
inline constexpr std::string_view kAutostartRuleTail = ".rules";
inline std::string autostart_rule_file(unsigned uid) {
    return std::string(kAutostartRuleHead) + std::to_string(uid) + std::string(kAutostartRuleTail);
}

// The launcher beside the running program. Throws OsError when the program cannot be located.
std::filesystem::path launcher_path();

// True when the process may set up a tunnel: effective uid 0, CAP_NET_ADMIN in its effective
// capability set, or a connected core host. False on any failure.
bool is_admin() noexcept;

// How long after the prompt is over a launcher that ended still counts as refused rather than
// as a program that ran and ended: a refusal ends it at once.
inline constexpr std::chrono::milliseconds kElevationGrace{1000};

// Starts `launcher` with this program's own arguments, each one argument of its own, never
// through a shell, but "--minimized": the restart is asked for from the shown window, which the
// new copy shows again. The launcher asks pkexec for rights and starts a new copy of the program
// with them. The launcher gets this process's environment with `environment` added: its root side
// takes the session's variables from there. The launcher runs under a detached intermediate
// process, so it outlives the client, which may end right after.
//
// Blocks the caller while the user is asked for consent. The launcher hands descriptor 3 on to
// pkexec, which holds it until it runs the program or ends; after that, true when the launcher is
// still running `grace` later or ended with a status other than 126 and 127 (the program ran),
// false when it ended with 126 or 127 (dismissed, refused, or the program could not be started)
// or by a signal, and false when it is missing or cannot be started. Never throws.
//
// The launcher's standard error reaches this process's own as before. On false, `refusal` (when
// given) gets the reason, at most kReasonLineMax bytes (reason_line.h), control characters as
// blanks: the launcher's first line starting with its name (kLauncherFile) and ": "; else the last
// lines with text that it or pkexec wrote (a refusal, a dismissed prompt), joined by "; "; else how
// it ended; or why it could not be started (missing, not executable). `launcher_reason` (when
// given) gets, on false, the launcher's own reason alone, that first line without the name and
// ": " (it refused by itself: a program folder it does not trust, say), and is empty otherwise:
// with common agents pkexec ends a dismissed prompt as it ends a refused one (126 or 127, with or
// without a line of its own), so neither tells more than that no rights were given.
bool relaunch_elevated(const std::filesystem::path& launcher,
                       const std::vector<std::pair<std::string, std::string>>& environment,
                       std::chrono::milliseconds grace = kElevationGrace,
                       std::string* refusal = nullptr,
                       std::string* launcher_reason = nullptr) noexcept;

}  // namespace orvantix::platform
