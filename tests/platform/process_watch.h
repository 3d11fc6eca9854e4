// Test helpers around processes: read a child's output, watch other processes end.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>

#include "platform/unique_fd.h"

namespace orvantix::testing {

// Scripts for `/bin/sh -c` that start a process which lives for a minute, print its pid and then
// wait: the process stays in the shell's group, moves to a session of its own, or is orphaned
// in a session of its own (the process that made it has gone).
struct Family {
    const char* what;
    const char* script;
};
inline constexpr Family kFamilies[] = {
    {"in the group", "sleep 60 & echo $!; wait"},
    {"in a session of its own", "setsid /bin/sh -c 'echo $$; exec sleep 60' & wait"},
    {"orphaned in a session of its own", "setsid /bin/sh -c 'sleep 60 & echo $!'; exec sleep 60"},
};

// Everything readable from `fd` until end of file, or until `timeout` passes.
inline std::string read_until_eof(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return out;
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// One line (without its "\n") from `fd`, read byte by byte so nothing after it is consumed.
inline std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        char c;
        if (::read(fd, &c, 1) != 1 || c == '\n') {
            break;
        }
        line += c;
    }
    return line;
}

// A pidfd for a process we did not start ourselves (it is alive when we ask).
inline platform::UniqueFd watch(pid_t pid) {
    return platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Whether the process behind `pidfd` ends within `timeout`.
inline bool ends_within(const platform::UniqueFd& pidfd, std::chrono::milliseconds timeout) {
    struct pollfd p = {pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// A signal through a pidfd, so that it never reaches a process that took over a reused pid.
inline void signal_watched(const platform::UniqueFd& pidfd, int signal) {
    if (pidfd) {
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
    }
}

// SIGKILL through a pidfd: the clean-up of a test that failed half-way.
inline void kill_watched(const platform::UniqueFd& pidfd) {
    signal_watched(pidfd, SIGKILL);
}

// Runs `body` in a forked copy of this test process; the copy sends the line that `body` returns
// to the parent and then waits to be killed (what `body` must keep alive, it leaves on the heap).
// Gives the copy's pid and the line.
template <typename F>
std::pair<pid_t, std::string> fork_holder(F body) {
    int report[2];
    if (::pipe(report) != 0) {
        return {-1, ""};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        std::string line;
        try {
            line = body() + "\n";
        } catch (...) {
            ::_exit(1);
        }
        (void)!::write(report[1], line.data(), line.size());
        for (;;) {
            ::pause();
        }
    }
    ::close(report[1]);
    std::string line = pid > 0 ? read_line(report[0], std::chrono::seconds(10)) : "";
    ::close(report[0]);
    return {pid, line};
}

}  // namespace orvantix::testing
