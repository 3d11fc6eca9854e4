// Core paths, free loopback ports, administrator rights and the device identifier. Free
// functions without state or locks; none of them logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/runtime_support.h"
#include "platform/child_process.h"

namespace orvantix::vpn_engine {

// The program folder (the same as the foundation's).
using runtime_support::app_dir;

// The sing-box executable: SINGBOX_PATH, white space stripped, when not empty (an absolute path
// as it is, any other joined to the program folder); else "tools/sing-box" in the program folder
// or, when only that one exists, in its parent. The file need not exist. Read afresh each call.
std::filesystem::path singbox_path();

// The Xray executable: always "tools/xray" in the program folder; the file need not exist.
std::filesystem::path xray_path();

// Starts `executable` with `arguments` in the executable's folder: through the core host when the
// client has one (the client itself never holds network rights then; the host runs its own
// sing-box or xray, whichever `executable` names), else directly. Throws OsError.
platform::ChildProcess spawn_core(const std::filesystem::path& executable,
                                  std::vector<std::string> arguments);

// A TCP port that was free on 127.0.0.1 at the moment of the call (it is released before it is
// returned; two calls may give the same number). Throws OsError.
int free_local_port();

// Whether the process has administrator rights (see platform/elevation.h). Never throws.
bool is_admin() noexcept;

// Asks for a copy of the program with network rights through the launcher beside it, with this
// program's arguments and its data folder (the launcher adds the restart marker,
// runtime_support::kRestartedEnv). Blocks while pkexec asks for consent; true once it went on to
// run the copy, false when the user dismissed or refused the prompt or the launcher is missing or
// cannot start; `launcher_reason` (when given) gets the launcher's own reason when it refused by
// itself, else stays empty (platform/elevation.h). Does not end this process. Never throws.
bool relaunch_as_admin(std::string* launcher_reason = nullptr) noexcept;

// The machine's 48-bit UUID node number as 12 upper-case hexadecimal digits, fixed by the first
// call for the life of the process; "UNKNOWN" when it cannot be had. Never throws.
std::string machine_hwid() noexcept;

namespace detail {
// singbox_path() with `program_dir` in place of the program folder.
std::filesystem::path singbox_path_in(const std::filesystem::path& program_dir);
// The node number as 12 upper-case hexadecimal digits.
std::string format_node(std::uint64_t node);
}  // namespace detail

}  // namespace orvantix::vpn_engine
