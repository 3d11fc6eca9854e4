// The core host: the only process of a client started with network rights that holds them. It
// runs as the desktop user, not dumpable, with the network capabilities in its permitted set
// only, and starts real cores on the client's requests (as "<core> run -c <configuration>" in
// the core's folder, nothing else, executed from the very file that was checked; a core that
// cannot be run so, a script, is refused), raising the capabilities as ambient in the core's
// process alone. It answers nothing but the client's end of its socket pair
// (platform/linux/process/core_host_wire.h), every request with one answer, and ends, with every
// core it started, when that end closes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace orvantix::elevate {

struct CoreHostSetup {
    std::string program_folder;               // absolute, trusted by the launcher
    std::optional<std::string> singbox_path;  // SINGBOX_PATH of the user's session, when set
    // The cores' environment, "NAME=value"; any HOME and XDG_* in it are dropped, and HOME is the
    // core's own folder: nothing the user may change steers what a core reads.
    std::vector<std::string> environment;
    // Run in each core's process right before exec; a non-zero errno refuses the start.
    int (*before_exec)() = nullptr;
};

// The most cores that run at once; a start beyond it is refused.
inline constexpr std::size_t kMaxCores = 32;

// A core that passed the checks: its resolved path (the core's argv[0]; its folder is the core's
// working folder and HOME), the file itself, opened O_PATH (what runs is this very file, never the
// path looked up again), and how a refusal names it: the setting that chose it, and the file.
struct ResolvedCore {
    std::string path;
    platform::UniqueFd file;
    std::string named;
};

// Where `core` ("sing-box" or "xray") is: tools/<core> in the program folder, or SINGBOX_PATH
// for sing-box (an absolute path as it is, any other joined to the program folder). None, with
// the reason in `error` (naming SINGBOX_PATH when it chose the file, and the resolved file),
// unless, every symbolic link resolved, the file's own name is `core` (a root-owned interpreter
// or tool would run the user's own code with the capabilities) and the file and every folder
// from / down to it pass the launcher's test of its own program folder and program
// (program_folder.h: root's alone, on no FUSE file system and no nosuid mount); errno ENOENT is
// the reason's code when the file is missing.
std::optional<ResolvedCore> resolve_core(const CoreHostSetup& setup, const std::string& core,
                                         std::string& error, int& code);

// Serves the client on `socket` until the client's end closes; single-threaded. Every core it
// started ends once this process is gone, whatever ends it.
void serve_core_host(int socket, const CoreHostSetup& setup);

}  // namespace orvantix::elevate
