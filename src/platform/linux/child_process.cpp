#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "platform/file_io.h"
#include "platform/linux/child_process_state.h"
#include "platform/linux/keeper_link.h"
#include "platform/linux/process_sys.h"

extern char** environ;

namespace orvantix::platform {

namespace sys = linux_sys;
using namespace keeper_link;

namespace {

// Everything the keeper and the child need, prepared before fork: nothing may allocate after.
struct Plan {
    const char* executable;
    char* const* argv;
    const char* working_dir;  // nullptr: stay where we are
    int link;                 // the keeper's end of the link
    int output;               // write end of the output pipe
};

int return_code(int status) {
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void report(int link, char kind, int value) {
    char message[kMessageSize];
    encode(message, kind, value);
    while (::send(link, message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void run_child(const Plan& plan, pid_t keeper, int error_pipe) {
    sys::reset_signals();
    ::setpgid(0, 0);
    // Dies with the keeper; the keeper is single-threaded, so "the parent thread ends" is "the
    // keeper ends". A keeper that died before this line is caught by the parent check.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) {
        ::_exit(127);
    }
    char stage = kFailedExec;
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(plan.output, 1) < 0 ||
        ::dup2(plan.output, 2) < 0) {
        stage = kFailedSetup;
    } else if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
        stage = kFailedDir;
    } else {
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(plan.executable, plan.argv, environ);
    }
    const int error[2] = {stage, errno};
    write_all(error_pipe, error, sizeof error);
    ::_exit(127);
}

// The keeper: waits for the child, passes commands on, and ends the child's group when the
// child ends or the client goes. Runs in a process that only makes system calls.
[[noreturn]] void run_keeper(const Plan& plan) {
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        report(plan.link, kFailedSetup, errno);
        ::_exit(0);
    }
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        report(plan.link, kFailedSetup, errno);
        ::_exit(0);
    }
    if (child == 0) {
        ::close(plan.link);
        ::close(error_pipe[0]);
        run_child(plan, self, error_pipe[1]);
    }
    ::setpgid(child, child);
    ::close(error_pipe[1]);
    ::close(plan.output);

    int error[2];
    ssize_t got;
    while ((got = ::read(error_pipe[0], error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(error_pipe[0]);
    const bool failed = got == static_cast<ssize_t>(sizeof error);
    const int child_fd = failed ? -1 : sys::pidfd_open(child);
    if (child_fd < 0) {
        const char stage = failed ? static_cast<char>(error[0]) : kFailedSetup;
        const int code = failed ? error[1] : errno;
        ::kill(-child, SIGKILL);
        reap(child);
        report(plan.link, stage, code);
        ::_exit(0);
    }
    report(plan.link, kStarted, child);

    // The child is ours and not reaped until after this loop: its pid and its group number
    // cannot be taken by another process meanwhile.
    bool linked = true;
    for (;;) {
        struct pollfd fds[2] = {{child_fd, POLLIN, 0}, {linked ? plan.link : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents == 0) {
            continue;
        }
        char command;
        const ssize_t n = ::recv(plan.link, &command, 1, MSG_DONTWAIT);
        if (n == 1) {
            if (command == kTerminate) {
                ::kill(child, SIGTERM);
            } else if (command == kKill) {
                ::kill(-child, SIGKILL);
            }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // Every copy of the client's end is closed: the client is gone.
            ::kill(-child, SIGKILL);
            linked = false;
        }
    }
    // Whatever the child left behind in its group ends with it.
    ::kill(-child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (linked) {
        report(plan.link, kExited, status);
    }
    ::_exit(0);
}

// The first fork: detaches the keeper from the client (the keeper is reparented, so the client
// never has a keeper to reap) and leaves it only the descriptors it needs.
[[noreturn]] void run_launcher(Plan plan) {
    // Keyboard and hang-up signals reach the client's whole group; the keeper outlives them and
    // acts when the client itself goes.
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
        ::signal(sig, SIG_IGN);
    }
    // Our two descriptors above 2, so that the null device can take 0 to 2.
    if (plan.link < 3) {
        plan.link = ::fcntl(plan.link, F_DUPFD_CLOEXEC, 3);
    }
    if (plan.output < 3) {
        plan.output = ::fcntl(plan.output, F_DUPFD_CLOEXEC, 3);
    }
    if (plan.link < 0 || plan.output < 0) {
        ::_exit(1);
    }
    // A copy of another keeper's link or another child's pipe here would outlive the client.
    const int keep[] = {plan.link, plan.output};
    sys::close_fds_except(keep, 2);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        for (int fd = 0; fd < 3; ++fd) {
            ::dup2(null_fd, fd);
        }
        if (null_fd > 2) {
            ::close(null_fd);
        }
    }
    const pid_t keeper = ::fork();
    if (keeper < 0) {
        report(plan.link, kFailedSetup, errno);
        ::_exit(0);
    }
    if (keeper == 0) {
        run_keeper(plan);
    }
    ::_exit(0);
}

OsError start_error(char stage, int code, const SpawnRequest& request) {
    if (stage == kFailedDir) {
        return os_error_from_errno(request.working_dir.string(), code);
    }
    if (stage == kFailedExec) {
        return os_error_from_errno(request.executable.string(), code);
    }
    return os_error_from_errno("Не удалось запустить процесс", code);
}

}  // namespace

ChildProcess ChildProcess::spawn(const SpawnRequest& request) {
    std::vector<std::string> strings;
    strings.reserve(request.arguments.size() + 1);
    strings.push_back(request.executable.string());
    strings.insert(strings.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    for (auto& s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    const std::string working_dir = request.working_dir.string();

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        throw os_error_from_errno("socketpair", errno);
    }
    UniqueFd link(fds[0]);
    UniqueFd keeper_link(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw os_error_from_errno("pipe2", errno);
    }
    UniqueFd output(fds[0]);
    UniqueFd output_w(fds[1]);

    const Plan plan{strings.front().c_str(), argv.data(),
                    working_dir.empty() ? nullptr : working_dir.c_str(), keeper_link.get(),
                    output_w.get()};
    const pid_t launcher = ::fork();
    if (launcher < 0) {
        throw os_error_from_errno("fork", errno);
    }
    if (launcher == 0) {
        run_launcher(plan);
    }
    keeper_link.reset();
    output_w.reset();
    reap(launcher);

    char message[kMessageSize];
    ssize_t n;
    while ((n = ::recv(link.get(), message, sizeof message, 0)) < 0 && errno == EINTR) {
    }
    if (n != kMessageSize) {
        throw os_error_from_errno("Не удалось запустить процесс", n < 0 ? errno : EPIPE);
    }
    const auto [kind, value] = decode(message);
    if (kind != kStarted) {
        throw start_error(kind, value, request);
    }
    auto state = std::make_unique<State>();
    state->pid = value;
    state->link = std::move(link);
    state->output = std::move(output);
    return ChildProcess(std::move(state));
}

void ChildProcess::State::collect_locked() {
    if (returncode || !link) {
        return;
    }
    char message[kMessageSize];
    const ssize_t n = ::recv(link.get(), message, sizeof message, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n == kMessageSize && decode(message).first == kExited) {
        returncode = return_code(decode(message).second);
    } else {
        // The keeper went without a report: it was killed, and its child with it
        // (PR_SET_PDEATHSIG).
        returncode = -SIGKILL;
    }
}

void ChildProcess::State::send_locked(char command) {
    collect_locked();
    if (!returncode) {
        ::send(link.get(), &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const {
    return state_ ? state_->pid : -1;
}

UniqueFd ChildProcess::take_output() {
    if (!state_) {
        return {};
    }
    std::lock_guard lock(state_->mutex);
    return std::move(state_->output);
}

std::optional<int> ChildProcess::poll() {
    if (!state_) {
        return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    state_->collect_locked();
    return state_->returncode;
}

std::optional<int> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (!state_) {
        return std::nullopt;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            state_->collect_locked();
            if (state_->returncode) {
                return state_->returncode;
            }
        }
        int wait_ms = -1;
        if (timeout) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        }
        struct pollfd fd = {state_->link.get(), POLLIN, 0};
        ::poll(&fd, 1, wait_ms);
    }
}

void ChildProcess::terminate() {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        state_->send_locked(kTerminate);
    }
}

void ChildProcess::kill() {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        state_->send_locked(kKill);
    }
}

}  // namespace orvantix::platform
