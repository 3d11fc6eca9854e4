#include "platform/elevation.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file_io.h"
#include "platform/linux/process_sys.h"
#include "platform/unique_fd.h"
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

// Runs in the detached intermediate: a session of its own, the elevator as its child, and a
// wait for it, because the elevator refuses to serve a caller whose parent is gone.
[[noreturn]] void run_intermediate(const char* elevator, char* const* argv, int error_pipe) {
    sys::close_fds_except(&error_pipe, 1);
    sys::reset_signals();
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execve(elevator, argv, environ);
        const int error = errno;
        write_all(error_pipe, &error, sizeof error);
        ::_exit(127);
    }
    if (child < 0) {
        const int error = errno;
        write_all(error_pipe, &error, sizeof error);
        ::_exit(127);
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

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        UniqueFd error_read(fds[0]);
        UniqueFd error_write(fds[1]);
        const pid_t launcher = ::fork();
        if (launcher < 0) {
            return false;
        }
        if (launcher == 0) {
            // The launcher only forks the intermediate, which the client then never has to
            // reap: it is reparented once the launcher is gone.
            const pid_t intermediate = ::fork();
            if (intermediate == 0) {
                run_intermediate(strings.front().c_str(), argv.data(), error_write.get());
            }
            if (intermediate < 0) {
                const int error = errno;
                write_all(error_write.get(), &error, sizeof error);
            }
            ::_exit(0);
        }
        error_write.reset();
        while (::waitpid(launcher, nullptr, 0) < 0 && errno == EINTR) {
        }
        // End of file: every copy of the write end is gone, the last one by a successful exec.
        int error = 0;
        ssize_t n;
        while ((n = ::read(error_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
        }
        return n == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace orvantix::platform
