// Starting the client at logon with its network rights and without a prompt: the user's own
// autostart entry runs the launcher beside the installed copy with "--minimized" (so that only
// the tray icon shows), and a polkit rule, written by the autostart rule program beside the
// launcher (pkexec asks for an administrator then, for that program's own action) and removed by
// the switch-off program beside it (the user's own password), lets this user run the
// launcher without a password. The launcher asks
// polkitd, never the user, whether that grant is there before it goes through pkexec, and without
// it starts the client without rights (platform/logon_start.h): a switch cut short can never
// bring a prompt at logon. Offered only to a copy named "orvantix-vpn" inside a program-files
// folder; the repair at start settles a switch cut short and points an entry left by another copy
// at the launcher beside the running one, without ever running the launcher.
//
// Every switch keeps an entry aside while the user is asked (see AutostartStore): switching on
// writes the new entry aside, has the rule written, and only then puts the entry in place;
// switching off moves the entry aside, has the rule removed, and then deletes it. A process ended
// during the prompt leaves the entry aside, and whether polkitd grants the connect action then
// says how the switch ended: on with the grant, off without it. get_autostart reads the state
// that way at once, and the repair at the next start makes the files agree. polkitd grants
// nothing outside the user's local active session, whatever the rule: there its "no" says
// nothing, so the entry aside waits for a start in such a session.
//
// No state of its own: every call asks the system again. One lock keeps the repair and the
// page's switches from working on the entry at the same time; reading the state takes none.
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
#include "platform/polkit_check.h"

namespace orvantix::autostart {

inline constexpr std::string_view TASK_NAME = "ORVANTIX VPN Autostart";
inline constexpr std::string_view APP_EXE_NAME = platform::kClientFile;

inline constexpr std::string_view NOT_INSTALLED_MESSAGE =
    "Автозапуск доступен после установки в Program Files";
inline constexpr std::string_view NO_RIGHTS_MESSAGE =
    "Не удалось изменить автозапуск (нужны права администратора)";

// How a program run ended: its exit code, or -1 when it could not be started or was ended by a
// signal; and its reason in what it wrote (standard output and error): the last lines with
// text, each trimmed, joined by "; " into one line of at most platform::kReasonLineMax bytes,
// control characters as blanks (platform::pick_reason_line).
struct RunResult {
    int code = -1;
    std::string reason;
};

// Runs a program (the argument vector, program first, no shell) and waits for its end without a
// time limit: the user may take their time over the password.
using Runner = std::function<RunResult(const std::vector<std::string>& argv)>;

// What the module asks of the system, gathered afresh for each call; tests make their own.
struct System {
    std::string argv0;                                    // empty when unknown
    std::optional<std::filesystem::path> program_folder;  // of the running executable
    std::vector<std::filesystem::path> program_files;     // in the order they are tried
    platform::AutostartStore store;                       // the user's autostart entry
    // Asks polkitd, without a prompt, whether this process holds the connect action: the user's
    // autostart grant, in this session.
    std::function<platform::PolkitGrant()> grant;
    // Whether this process runs in the user's local active session, the only one where a "no"
    // from polkitd means that the rule is not there.
    std::function<bool()> local_active;
    Runner run;                                   // runs the autostart rule programs
    std::function<void(const std::string&)> log;  // one line for the client's log
};

// The running process, the program-files folders of the environment, the user's autostart
// folder, pkcheck for this process, logind's view of its session, a runner that waits for the
// program and the client's log.
// Never throws but for lack of memory.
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

// True when polkitd grants the connect action to this process without a prompt (the user's rule,
// in a local active session) and there is an entry, whichever copy it starts, or one aside.
bool is_enabled(const System& system = running_system());

// Writes the entry that runs the launcher beside the running copy with "--minimized" aside, has
// the rule program beside that launcher write the user's rule (pkexec asks the user while this
// waits), and then puts the entry in place of any other. False without asking when the copy is
// not supported or the entry cannot be written (see AutostartStore::can_write); false with the
// entry as it was when the launcher or the rule program is missing or the rule program fails;
// false when the entry cannot be put in place after the rule (the repair does it at the next
// start). Throws what `supported` throws.
bool enable(const System& system = running_system());

// Moves the entry aside, has the switch-off program beside the launcher remove the user's rule
// (pkexec asks for the user's own password), then deletes the entry aside, one left by a switch
// cut short included. True once neither the entry, nor one aside, nor the rule is left; false
// when the launcher or the switch-off program is missing or fails (the entry is then put back)
// or when the entry cannot be moved.
bool disable(const System& system = running_system());

// Settles a switch cut short (an entry aside): with the grant the entry aside goes in place of
// the entry; without it, in the user's local active session, both go. Left alone when polkitd
// does not answer, when it says no anywhere else (a remote or background session, or none) and
// when the copy is not supported. Never runs the launcher; every failure ends it silently.
void settle_aside(const System& system = running_system()) noexcept;

// Points an entry for the launcher of another copy of the program (another path, or other
// arguments) at the launcher beside the running one. Leaves alone an entry that already starts
// that launcher with exactly "--minimized", an entry for any other program and a malformed one;
// does nothing for a copy that is not supported or has no launcher beside it. Works on the entry
// alone: never runs the launcher, so it never prompts. Every failure ends it silently.
void refresh_if_enabled(const System& system = running_system()) noexcept;

// The work of the repair thread at start: settle_aside, then refresh_if_enabled, every error
// swallowed.
void fix_autostart() noexcept;

// The page's "get_autostart": {"ok": true, "enabled", "supported"}. Throws what `supported`
// throws.
json::Json get_autostart_result(const System& system = running_system());

// The page's "set_autostart": enables for a truthy `enabled`, else disables; {"ok": true,
// "enabled": the state read afresh}, or {"ok": false, "error"} when the copy is not supported or
// the change failed. Throws what `supported` throws.
json::Json set_autostart_result(const json::Json& enabled, const System& system = running_system());

}  // namespace orvantix::autostart
