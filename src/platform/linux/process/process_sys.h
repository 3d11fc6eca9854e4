// System calls and descriptor helpers shared by the Linux process code. Everything here is
// async-signal-safe, so it may run between fork and exec.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace orvantix::platform::linux_sys {

inline int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Milliseconds on the monotonic clock, for deadlines of waits on another process.
inline long long monotonic_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Closes every descriptor from 3 up except the `count` ones in `keep`.
void close_fds_except(const int* keep, int count);

// Sets every signal that is ignored back to its default action and empties the signal mask:
// ignored dispositions survive exec, and a child must not inherit the client's SIGPIPE choice.
void reset_signals();

}  // namespace orvantix::platform::linux_sys
