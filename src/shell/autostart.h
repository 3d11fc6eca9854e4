// Starting the client at logon: an entry in the system's autostart store that runs the installed
// copy elevated with "--minimized", so that only the tray icon shows. Offered only to a copy
// named "orvantix-vpn" inside a program-files folder; the repair at start points an entry left
// by another copy at the running one. No state of its own: every call asks the system again.
// No lock either: the repair thread and the page's calls may run at the same time.
#pragma once

#include <filesystem>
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

// What the module asks of the system, gathered afresh for each call; tests make their own.
struct System {
    std::string argv0;                                    // empty when unknown
    std::optional<std::filesystem::path> program_folder;  // of the running executable
    std::vector<std::filesystem::path> program_files;     // in the order they are tried
    platform::AutostartStore store;
};

// The running process, the program-files folders of the environment and the system's store.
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

// True when the entry exists, whichever copy it starts.
bool is_enabled(const System& system = running_system());

// Creates or replaces the entry for the running copy. False without running anything when the
// copy is not supported; false when the store cannot be written or the path cannot be written
// into the entry. Throws what `supported` throws.
bool enable(const System& system = running_system());

// Deletes the entry; false when there is none or the store cannot be written.
bool disable(const System& system = running_system());

// Points an entry for another copy of the program (another path, or other arguments) at the
// running one. Leaves alone an entry that already starts this copy with "--minimized", an entry
// for any other program and a malformed one; does nothing for a copy that is not supported.
// Every failure ends it silently.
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
