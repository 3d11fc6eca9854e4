// Where the running program lies and where per-user application data goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvantix::platform {

// The running program's executable file, absolute, links resolved. Throws OsError when the
// system cannot tell.
std::filesystem::path executable_path();

// The arguments the program was started with, after the program path. Throws OsError.
std::vector<std::string> program_arguments();

// The program path as the program was started (its first argument, not resolved); empty when
// the system cannot tell.
std::string program_name_argument() noexcept;

// The folders that installed programs live in: the values of "ProgramFiles", "ProgramW6432" and
// "ProgramFiles(x86)", in this order, those set and not empty; when none is, "/opt" and
// "/usr/local". Read afresh at every call.
std::vector<std::filesystem::path> program_files_folders();

// The per-user folder for local application data: LOCALAPPDATA when that variable is defined
// (even empty), else XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share when HOME
// is set and not empty; nullopt when none of them is known.
std::optional<std::filesystem::path> local_app_data();

// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config when HOME is set and not empty; nullopt when neither is known.
std::optional<std::filesystem::path> user_config_folder();

}  // namespace orvantix::platform
