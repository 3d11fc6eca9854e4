#include "platform/linux/process/keeper.h"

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
#include <utility>

#include "platform/file_io.h"
#include "platform/linux/process/keeper_link.h"
#include "platform/linux/process/process_sys.h"

namespace orvantix::platform::linux_sys {

using namespace keeper_link;

namespace {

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

[[noreturn]] void run_child(const KeeperPlan& plan, pid_t keeper, int error_pipe) {
    reset_signals();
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
        const int hook_error = plan.before_exec != nullptr ? plan.before_exec() : 0;
        if (hook_error != 0) {
            stage = kFailedSetup;
            errno = hook_error;
        } else if (plan.executable_fd >= 0) {
            ::fexecve(plan.executable_fd, plan.argv, plan.envp);
        } else {
            ::execve(plan.executable, plan.argv, plan.envp);
        }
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
[[noreturn]] void run_keeper(const KeeperPlan& plan) {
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
        if (plan.guard >= 0) {
            ::close(plan.guard);
        }
        ::close(error_pipe[0]);
        ::close(chld_fd);
        run_child(plan, self, error_pipe[1]);
    }
    ::setpgid(child, child);
    ::close(error_pipe[1]);
    ::close(plan.output);
    if (plan.executable_fd >= 0) {
        ::close(plan.executable_fd);
    }

    int error[2];
    ssize_t got;
    while ((got = ::read(error_pipe[0], error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(error_pipe[0]);
    const bool failed = got == static_cast<ssize_t>(sizeof error);
    const int child_fd = failed ? -1 : pidfd_open(child);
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
    bool guarded = plan.guard >= 0;
    for (;;) {
        struct pollfd fds[4] = {{child_fd, POLLIN, 0},
                                {linked ? plan.link : -1, POLLIN, 0},
                                {chld_fd, POLLIN, 0},
                                {guarded ? plan.guard : -1, POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0) {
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
        if (fds[3].revents != 0) {
            // The guard's holder is gone (it never writes): the child goes with it.
            ::kill(-child, SIGKILL);
            guarded = false;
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
[[noreturn]] void run_intermediate(KeeperPlan plan) {
    // Keyboard and hang-up signals reach the client's whole group; the keeper outlives them and
    // acts when the client itself goes.
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
        ::signal(sig, SIG_IGN);
    }
    // Our descriptors above 2, so that the null device can take 0 to 2.
    for (int* fd : {&plan.link, &plan.output, &plan.guard, &plan.executable_fd}) {
        if (*fd >= 0 && *fd < 3) {
            *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
            if (*fd < 0) {
                ::_exit(1);
            }
        }
    }
    // A copy of another keeper's link or another child's pipe here would outlive the client.
    int keep[4] = {plan.link, plan.output};
    int kept = 2;
    for (const int fd : {plan.guard, plan.executable_fd}) {
        if (fd >= 0) {
            keep[kept++] = fd;
        }
    }
    close_fds_except(keep, kept);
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

}  // namespace

int start_keeper(const KeeperPlan& plan) {
    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        return errno;
    }
    if (intermediate == 0) {
        run_intermediate(plan);
    }
    reap(intermediate);
    return 0;
}

KeptStart start_kept(KeeperPlan plan) {
    KeptStart out;
    const auto fail = [&out](const char* step, int code) {
        out.failed_step = step;
        out.error = code;
        return std::move(out);
    };
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return fail("socketpair", errno);
    }
    out.link.reset(fds[0]);
    UniqueFd keeper_link(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail("pipe2", errno);
    }
    out.output.reset(fds[0]);
    UniqueFd output_w(fds[1]);
    plan.link = keeper_link.get();
    plan.output = output_w.get();
    if (const int error = start_keeper(plan); error != 0) {
        return fail("fork", error);
    }
    // Only the keeper holds its ends now: a keeper that dies unreported ends the wait below.
    keeper_link.reset();
    output_w.reset();
    ssize_t n;
    while ((n = ::recv(out.link.get(), out.report, sizeof out.report, 0)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof out.report)) {
        return fail("Не удалось запустить процесс", n < 0 ? errno : EPIPE);
    }
    return out;
}

}  // namespace orvantix::platform::linux_sys
