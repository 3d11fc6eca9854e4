// Starting the client at logon with its network rights and without a prompt: the user's own
// autostart entry runs the launcher beside the installed copy with "--minimized" (so that only
// the tray icon shows), and a polkit rule, written and removed by the autostart rule program
// beside the launcher (pkexec asks then, for that program's own action), lets this user run the
// launcher without a password. Offered only to a copy named "orvantix-vpn" inside a program-files
// folder; the repair at start points an entry left by another copy at the launcher beside the
// running one, without ever running the launcher. No state of its own: every call asks the system
// again. No lock either: the repair thread and the page's calls may run at the same time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "platform/autostart_entry.h"
#include "platform/executable_names.h"

namespace orvantix::autostart {

inline constexpr std::string_view TASK_NAME = "ORVANTIX VPN Autostart";
inline constexpr std::string_view APP_EXE_NAME = platform::kClientFile;
inline constexpr std::string_view MINIMIZED = "--minimized";

inline constexpr std::string_view NOT_INSTALLED_MESSAGE =
    "Автозапуск доступен после установки в Program Files";
inline constexpr std::string_view NO_RIGHTS_MESSAGE =
    "Не удалось изменить автозапуск (нужны права администратора)";

// Runs a program (the argument vector, program first, no shell) and waits for its end without a
// time limit: its exit code, or -1 when it could not be started or was ended by a signal.
using Runner = std::function<int(const std::vector<std::string>& argv)>;

// What the module asks of the system, gathered afresh for each call; tests make their own.
struct System {
    std::string argv0;                                    // empty when unknown
    std::optional<std::filesystem::path> program_folder;  // of the running executable
    std::vector<std::filesystem::path> program_files;     // in the order they are tried
    platform::AutostartStore store;                       // the user's autostart entry
    std::filesystem::path rules_folder;                   // polkit's local rules
    unsigned uid = 0;                                     // the user the rule is for
    Runner run;                                           // runs the autostart rule program
};

// The running process, the program-files folders of the environment, the user's autostart
// folder, polkit's rules folder, the real user and a runner that waits for the program. Never
// throws but for lack of memory.
System running_system();

// The running program's executable, resolved: the first argument of the command line, else the
// program's folder joined with APP_EXE_NAME; the first that resolves to an existing regular file
// with an execute permission. nullopt when neither does.
std::optional<std::string> exe_path(const System& system = running_system());

// True when autostart may be offered: exe_path is named APP_EXE_NAME and lies inside one of the
// program-files folders (an ancestor by whole components, links resolved). Throws OsError when a
// path cannot be resolved.
bool supported(const System& system = running_system());

// The launcher beside exe_path; nullopt when exe_path gives nothing.
std::optional<std::filesystem::path> launcher(const System& system = running_system());

// True when the entry exists, whichever copy it starts, and the user's rule exists. The rules
// folder is readable by polkit alone on most systems: when the rule cannot be looked at for lack
// of rights, the entry alone decides.
bool is_enabled(const System& system = running_system());

// Has the rule program beside the running copy's launcher write the user's rule (pkexec asks the
// user while this waits), then creates or replaces the entry that runs that launcher with
// "--minimized". False without running anything when the copy is not supported, the launcher or
// the rule program is missing or the entry could not be written (see
// AutostartStore::can_write); false without an entry when the rule program fails; false when the
// store cannot be written. Throws what `supported` throws.
bool enable(const System& system = running_system());

// Has the rule program remove the user's rule, then deletes the entry; false when the launcher or
// the rule program is missing or the rule program fails (the entry is then kept) and when there
// is no entry or it cannot be deleted.
bool disable(const System& system = running_system());

// Points an entry for the launcher of another copy of the program (another path, or other
// arguments) at the launcher beside the running one. Leaves alone an entry that already starts
// that launcher with exactly "--minimized", an entry for any other program and a malformed one;
// does nothing for a copy that is not supported or has no launcher beside it. Works on the entry
// alone: never runs the launcher, so it never prompts. Every failure ends it silently.
void refresh_if_enabled(const System& system = running_system()) noexcept;

// The work of the repair thread at start: refresh_if_enabled, every error swallowed.
void fix_autostart() noexcept;

// The page's "get_autostart": {"ok": true, "enabled", "supported"}. Throws what `supported`
// throws.
json::Json get_autostart_result(const System& system = running_system());

// The page's "set_autostart": enables for a truthy `enabled`, else disables; {"ok": true,
// "enabled": the state read afresh}, or {"ok": false, "error"} when the copy is not supported or
// the change failed. Throws what `supported` throws.
json::Json set_autostart_result(const json::Json& enabled, const System& system = running_system());

}  // namespace orvantix::autostart
