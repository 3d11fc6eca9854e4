/*
 * Finds this program's path and arguments through /proc/self and picks user and install folders
 * from environment variables, with fixed fallbacks. Each argument call reads /proc/self/cmdline
 * afresh. program_arguments drops its first entry, the program path, which program_name_argument
 * alone returns.
 */
#include "platform/user_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/errors.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace orvantix::platform {

namespace fs = std::filesystem;

fs::path executable_path() {
    std::error_code ec;
    // Resolves the link to the running executable's file; failure throws with the system's code.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw OsError("/proc/self/exe: " + ec.message(), ec.value());
    }
    return exe;
}

namespace {

// The NUL-terminated arguments of the process, the program path first.
std::string command_line_bytes() {
    UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw os_error_from_errno("/proc/self/cmdline", errno);
    }
    std::string bytes;
    if (!read_all(fd.get(), bytes)) {
        throw os_error_from_errno("/proc/self/cmdline", errno);
    }
    return bytes;
}

}  // namespace

std::vector<std::string> program_arguments() {
    const std::string bytes = command_line_bytes();
    // NUL-terminated entries; the first is the program path.
    std::vector<std::string> args;
    // Each entry starts after a NUL. For "prog\0-a\0b\0", pos goes 4, 7, 9, giving "-a" and "b".
    // At 9, the next start, 10, is the end, so the trailing NUL adds no empty entry.
    size_t pos = bytes.find('\0');
    while (pos != std::string::npos && pos + 1 < bytes.size()) {
        const size_t end = bytes.find('\0', pos + 1);
        // Without a final NUL, the last entry runs to the end of the bytes.
        args.push_back(bytes.substr(pos + 1, end == std::string::npos ? end : end - pos - 1));
        pos = end;
    }
    return args;
}

std::string program_name_argument() noexcept {
    try {
        const std::string bytes = command_line_bytes();
        // With no NUL, the whole text is the name; any failure, in reading or allocating, yields
        // an empty string.
        return bytes.substr(0, bytes.find('\0'));
    } catch (...) {
        return {};
    }
}

std::vector<fs::path> program_files_folders() {
    std::vector<fs::path> folders;
    for (const char* name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
        if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0') {
            folders.emplace_back(v);
        }
    }
    // The fixed folders are used only when none of the three variables is set and non-empty.
    if (folders.empty()) {
        folders = {"/opt", "/usr/local"};
    }
    return folders;
}

std::optional<fs::path> local_app_data() {
    // Taken as it stands, even when empty or relative, unlike the variables below.
    if (const char* v = std::getenv("LOCALAPPDATA"); v != nullptr) {
        return fs::path(v);
    }
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (const char* v = std::getenv("XDG_DATA_HOME"); v != nullptr && v[0] == '/') {
        return fs::path(v);
    }
    if (const char* v = std::getenv("HOME"); v != nullptr && v[0] != '\0') {
        return fs::path(v) / ".local" / "share";
    }
    return std::nullopt;
}

std::optional<fs::path> user_config_folder() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && v[0] == '/') {
        return fs::path(v);
    }
    if (const char* v = std::getenv("HOME"); v != nullptr && v[0] != '\0') {
        return fs::path(v) / ".config";
    }
    return std::nullopt;
}

}  // namespace orvantix::platform
