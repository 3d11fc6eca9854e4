#include "platform/elevation.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/linux/detached_start.h"
#include "platform/linux/process_sys.h"
#include "platform/user_dirs.h"

namespace orvantix::platform {

namespace sys = linux_sys;

bool is_admin() noexcept {
    if (::geteuid() == 0) {
        return true;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

namespace {

struct Launch {
    const char* elevator;
    char* const* argv;
};

// Runs in the detached intermediate: a session of its own, the elevator as its child, and a
// wait for it, because the elevator refuses to serve a caller whose parent is gone.
void run_intermediate(const void* context, int error_pipe) {
    const auto& launch = *static_cast<const Launch*>(context);
    sys::close_fds_except(&error_pipe, 1);
    sys::reset_signals();
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execve(launch.elevator, launch.argv, environ);
        sys::report_failure(error_pipe);
    }
    if (child < 0) {
        sys::report_failure(error_pipe);
    }
    ::close(error_pipe);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

bool relaunch_elevated(
    const std::filesystem::path& elevator,
    const std::vector<std::pair<std::string, std::string>>& environment) noexcept {
    try {
        const std::string program = executable_path().string();
        // env(1) would read a program path with "=" as one more variable.
        if (program.find('=') != std::string::npos) {
            return false;
        }
        std::vector<std::string> strings = {elevator.string(), "/usr/bin/env"};
        for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
            if (const char* value = std::getenv(name); value != nullptr) {
                strings.push_back(std::string(name) + "=" + value);
            }
        }
        for (const auto& [name, value] : environment) {
            strings.push_back(name + "=" + value);
        }
        strings.push_back(program);
        for (auto& arg : program_arguments()) {
            strings.push_back(std::move(arg));
        }
        std::vector<char*> argv;
        for (auto& s : strings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);

        const Launch launch{strings.front().c_str(), argv.data()};
        return sys::start_detached(run_intermediate, &launch);
    } catch (...) {
        return false;
    }
}

}  // namespace orvantix::platform
