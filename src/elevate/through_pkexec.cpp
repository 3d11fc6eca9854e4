/*
 * Builds an argument list of the elevator, this executable's own path and the caller's arguments,
 * then forks and execs the elevator directly. In the child, every descriptor but the prompt-watch
 * one is closed and signals are reset. The parent drops its own copy of that descriptor, waits for
 * the child and turns the way it ended into an exit status.
 */
#include "elevate/through_pkexec.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "elevate/program_folder.h"
#include "platform/elevation.h"
#include "platform/linux/process/process_sys.h"

namespace orvantix::elevate {

namespace {

// The shell's code for a command that could not be run; used for every failure before the child's
// own status is known.
constexpr int kNotStarted = 127;

}  // namespace

int run_through_elevator(const char* name, const char* elevator, char* const* args) {
    std::string self = own_executable();
    if (self.empty()) {
        std::fprintf(stderr, "%s: не удалось узнать путь к программе\n", name);
        return kNotStarted;
    }
    // execv wants non-const char pointers, so the elevator path is copied into a string whose
    // buffer can be handed on.
    std::string elevator_arg = elevator;
    std::vector<char*> argv = {elevator_arg.data(), self.data()};
    for (char* const* a = args; *a != nullptr; ++a) {
        argv.push_back(*a);
    }
    argv.push_back(nullptr);

    // F_GETFD succeeds only on an open descriptor. Tested before fork so that both sides agree.
    const bool watched = ::fcntl(platform::kPromptWatchFd, F_GETFD) >= 0;
    const pid_t child = ::fork();
    if (child == 0) {
        // Clears close-on-exec so the descriptor survives execv into the elevator.
        if (watched) {
            ::fcntl(platform::kPromptWatchFd, F_SETFD, 0);
        }
        const int keep = watched ? platform::kPromptWatchFd : -1;
        platform::linux_sys::close_fds_except(&keep, 1);
        platform::linux_sys::reset_signals();
        ::execv(elevator, argv.data());
        std::fprintf(stderr, "%s: не удалось запустить %s: %s\n", name, elevator,
                     std::strerror(errno));
        ::_exit(kNotStarted);
    }
    // After this only the elevator holds the descriptor, so its watcher sees it close once the
    // elevator is done with it.
    if (watched) {
        ::close(platform::kPromptWatchFd);
    }
    if (child < 0) {
        std::fprintf(stderr, "%s: не удалось запустить %s: %s\n", name, elevator,
                     std::strerror(errno));
        return kNotStarted;
    }
    int status = 0;
    pid_t rc;
    // Retries only when a signal interrupted the wait; any other failure ends in 127.
    while ((rc = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (rc != child) {
        return kNotStarted;
    }
    if (WIFSIGNALED(status)) {
        // For example, SIGKILL (9) gives 137, as a shell reports it.
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

}  // namespace orvantix::elevate
