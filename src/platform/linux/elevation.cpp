#include "platform/elevation.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/core_host.h"
#include "platform/file_io.h"
#include "platform/linux/process_sys.h"
#include "platform/unique_fd.h"
#include "platform/user_dirs.h"

namespace orvantix::platform {

namespace sys = linux_sys;

bool is_admin() noexcept {
    if (::geteuid() == 0 || core_host_connected()) {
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

// waitpid, again after a signal; true once `pid` was reaped.
bool wait_child(pid_t pid, int* status, int options) {
    pid_t rc;
    while ((rc = ::waitpid(pid, status, options)) < 0 && errno == EINTR) {
    }
    return rc == pid;
}

void send_verdict(int report, bool ran) {
    const char verdict = ran ? '1' : '0';
    write_all(report, &verdict, 1);
    ::close(report);
}

// Runs in the detached intermediate: a session of its own, the launcher as its child, a verdict
// for the client once the prompt is over, and a wait for the launcher, whose pkexec refuses to
// serve a caller whose parent is gone and takes the elevated copy down with its parent (parent
// death signal). Only async-signal-safe calls: the client may have other threads.
[[noreturn]] void run_intermediate(const char* launcher, char* const* argv, char* const* envp,
                                   int report, int grace_ms) {
    sys::close_fds_except(&report, 1);
    sys::reset_signals();
    ::setsid();
    int watch[2];
    if (::pipe(watch) != 0) {
        send_verdict(report, false);
        ::_exit(127);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Without close-on-exec, so that the launcher hands it on to pkexec.
        if (watch[1] != kPromptWatchFd) {
            ::dup2(watch[1], kPromptWatchFd);
            ::close(watch[1]);
        }
        if (watch[0] != kPromptWatchFd) {
            ::close(watch[0]);
        }
        ::execve(launcher, argv, envp);
        ::_exit(127);
    }
    ::close(watch[1]);
    if (child < 0) {
        send_verdict(report, false);
        ::_exit(127);
    }
    const int pidfd = sys::pidfd_open(child);
    for (;;) {
        char byte;
        const ssize_t n = ::read(watch[0], &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    ::close(watch[0]);

    // The prompt is over. A refusal ends the launcher at once; a program that runs goes on.
    int status = 0;
    bool ended = false;
    if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        int rc;
        while ((rc = ::poll(&p, 1, grace_ms)) < 0 && errno == EINTR) {
        }
        ended = rc > 0 && wait_child(child, &status, 0);
    } else {
        ended = wait_child(child, &status, WNOHANG);
    }
    // 126 and 127: dismissed, refused or not started (pkexec's statuses, which the launcher
    // passes on, or the launcher missing).
    const bool ran =
        !ended || (WIFEXITED(status) && WEXITSTATUS(status) != 126 && WEXITSTATUS(status) != 127);
    send_verdict(report, ran);
    if (!ended) {
        wait_child(child, &status, 0);
    }
    ::_exit(ran ? 0 : 1);
}

}  // namespace

std::filesystem::path launcher_path() {
    return executable_path().parent_path() / kLauncherFile;
}

bool relaunch_elevated(const std::filesystem::path& launcher,
                       const std::vector<std::pair<std::string, std::string>>& environment,
                       std::chrono::milliseconds grace) noexcept {
    try {
        std::vector<std::string> strings = {launcher.string()};
        for (auto& arg : program_arguments()) {
            strings.push_back(std::move(arg));
        }
        std::vector<char*> argv;
        for (auto& s : strings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);

        // This process's environment, the given variables replacing any of the same name.
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto same = [&](const auto& pair) {
                return text.size() > pair.first.size() && text.starts_with(pair.first) &&
                       text[pair.first.size()] == '=';
            };
            if (std::none_of(environment.begin(), environment.end(), same)) {
                variables.emplace_back(text);
            }
        }
        for (const auto& [name, value] : environment) {
            variables.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& v : variables) {
            envp.push_back(v.data());
        }
        envp.push_back(nullptr);
        const int grace_ms = static_cast<int>(grace.count());

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        UniqueFd report_read(fds[0]);
        UniqueFd report_write(fds[1]);
        const pid_t launcher = ::fork();
        if (launcher < 0) {
            return false;
        }
        if (launcher == 0) {
            // The launcher only forks the intermediate, which the client then never has to
            // reap: it is reparented once the launcher is gone.
            if (::fork() == 0) {
                run_intermediate(strings.front().c_str(), argv.data(), envp.data(),
                                 report_write.get(), grace_ms);
            }
            ::_exit(0);
        }
        report_write.reset();
        wait_child(launcher, nullptr, 0);
        // Blocks while the prompt is open. End of file without a verdict: the intermediate
        // could not be made or died.
        char verdict = 0;
        ssize_t n;
        while ((n = ::read(report_read.get(), &verdict, 1)) < 0 && errno == EINTR) {
        }
        return n == 1 && verdict == '1';
    } catch (...) {
        return false;
    }
}

}  // namespace orvantix::platform
