#include "platform/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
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

// Reaps the keeper's children that have ended, the child aside: the child stays unreaped until
// the keeper is done with it. Orphans of the child's descendants land here (the keeper is their
// subreaper) and must not pile up as zombies while the child runs.
void reap_orphans(pid_t child) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
            info.si_pid == child) {
            return;
        }
        ::waitpid(info.si_pid, nullptr, WNOHANG);
    }
}

// SIGKILL to every process whose parent is `self`, found in /proc. Such a process is our unreaped
// child, so its pid cannot have been reused. False when /proc cannot be read.
bool kill_children(pid_t self) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        return false;
    }
    alignas(8) char entries[4096];
    long n;
    while ((n = ::syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            pid_t pid = 0;
            const char* c = entry->d_name;
            for (; *c >= '0' && *c <= '9'; ++c) {
                pid = pid * 10 + (*c - '0');
            }
            if (*c != '\0' || pid <= 0) {
                continue;
            }
            char stat[256];
            const int fd = ::openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int stat_fd = fd < 0 ? -1 : ::openat(fd, "stat", O_RDONLY | O_CLOEXEC);
            const ssize_t got = stat_fd < 0 ? -1 : ::read(stat_fd, stat, sizeof stat - 1);
            if (stat_fd >= 0) {
                ::close(stat_fd);
            }
            if (fd >= 0) {
                ::close(fd);
            }
            if (got <= 0) {
                continue;
            }
            // "pid (name) state ppid ...": the name may hold blanks and parentheses.
            const char* end = stat + got;
            const char* field = nullptr;
            for (const char* p = stat; p < end; ++p) {
                if (*p == ')') {
                    field = p;
                }
            }
            if (field == nullptr || end - field < 5) {
                continue;
            }
            pid_t parent = 0;
            for (c = field + 4; c < end && *c >= '0' && *c <= '9'; ++c) {
                parent = parent * 10 + (*c - '0');
            }
            if (parent == self) {
                ::kill(pid, SIGKILL);
            }
        }
    }
    ::close(proc);
    return n == 0;
}

// Ends every process left below the keeper, whatever group or session it moved to. Killing a
// child hands its own children to the keeper, so kill and reap until no child is left.
void end_descendants(pid_t self) {
    for (;;) {
        const bool killed = kill_children(self);
        const pid_t ended = ::waitpid(-1, nullptr, killed ? 0 : WNOHANG);
        if (ended < 0 && errno == EINTR) {
            continue;
        }
        if (ended <= 0) {
            return;
        }
    }
}

// The keeper: waits for the child, passes commands on, and ends the child and everything it
// started when the child ends or the client goes. Runs in a process that only makes system calls.
[[noreturn]] void run_keeper(const Plan& plan) {
    // Processes that the child's descendants leave behind become the keeper's, not init's, even
    // when they left the child's group and session.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    const int chld_fd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    int error_pipe[2];
    if (chld_fd < 0 || ::pipe2(error_pipe, O_CLOEXEC) != 0) {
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
        ::close(chld_fd);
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
        struct pollfd fds[3] = {
            {child_fd, POLLIN, 0}, {linked ? plan.link : -1, POLLIN, 0}, {chld_fd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[2].revents != 0) {
            struct signalfd_siginfo info;
            while (::read(chld_fd, &info, sizeof info) > 0) {
            }
            reap_orphans(child);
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
    // Whatever the child left behind ends with it: first its group, then every other process
    // below the keeper. The report waits for that, so a port or pipe they held is free by then.
    ::kill(-child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    end_descendants(self);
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
