/*
 * Runs a program the way pkexec would leave it and collects what it reports. An intermediate child
 * spawns the launcher, sends its pid over a pipe, drops to the setup's user and execs a long sleep
 * to act as the launcher's parent. The launcher waits on a gate pipe until that exec, then runs
 * with its own environment, its stdout piped back. The test process is made a subreaper, so after
 * killing the parent it can reap the launcher and decode its status. ProgramFolder stages the
 * built programs in a temporary folder other users can reach, and parse_report splits the
 * launcher's key=value output.
 */
#include "launch_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "platform/c_strings.h"
#include "platform/file_io.h"

namespace orvantix::testing {

namespace fs = std::filesystem;

namespace {

void make_pipe(int fds[2]) {
    // O_CLOEXEC is what makes the gate work: each end closes by itself at an exec, and out's write
    // end does not leak into the sleeping parent.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
}

int decode(int status) {
    // Killed by a signal reads as the shell reports it, so SIGKILL (9) gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

std::optional<TestUser> find_test_user() {
    const passwd* entry = ::getpwnam("orvantix-test");
    if (entry == nullptr) {
        return std::nullopt;
    }
    return TestUser{entry->pw_uid, entry->pw_gid, entry->pw_name, entry->pw_dir, entry->pw_shell};
}

LaunchResult launch_as_pkexec_would(const LaunchSetup& setup) {
    // Everything the children need is made before fork.
    std::vector<std::string> parent_args = {"/bin/sleep", "300"};
    std::vector<std::string> parent_env = setup.parent_env;
    std::vector<std::string> argv = setup.argv;
    std::vector<std::string> own_env = setup.own_env;
    const auto parent_argv_p = platform::null_terminated(parent_args);
    const auto parent_env_p = platform::null_terminated(parent_env);
    const auto argv_p = platform::null_terminated(argv);
    const auto own_env_p = platform::null_terminated(own_env);

    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int out[2], pid_pipe[2], gate[2];
    make_pipe(out);
    make_pipe(pid_pipe);
    make_pipe(gate);

    const pid_t parent = ::fork();
    if (parent == 0) {
        const pid_t launcher = ::fork();
        if (launcher == 0) {
            // Closed at the parent's exec: from then on it runs as the user with its environment.
            ::close(gate[1]);
            char byte;
            // The read returns 0 only once every write end of the gate is closed; the test process
            // closes its own, and the parent's closes at its execve, by which point it runs as the
            // user.
            while (::read(gate[0], &byte, 1) != 0 && errno == EINTR) {
            }
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(argv_p[0], argv_p.data(), own_env_p.data());
            ::_exit(127);
        }
        ::write(pid_pipe[1], &launcher, sizeof launcher);
        // Groups, then gid, then uid: once the uid is no longer root, groups and gid could not be
        // changed.
        const gid_t groups[] = {setup.parent_gid};
        if (::setgroups(1, groups) != 0 ||
            ::setresgid(setup.parent_gid, setup.parent_gid, setup.parent_gid) != 0 ||
            ::setresuid(setup.parent_uid, setup.parent_uid, setup.parent_uid) != 0) {
            ::_exit(126);
        }
        ::execve(parent_argv_p[0], parent_argv_p.data(), parent_env_p.data());
        ::_exit(127);
    }
    // The test process drops its write ends so that reading out ends once the launcher and the
    // parent have both closed theirs.
    for (int fd : {out[1], pid_pipe[1], gate[0], gate[1]}) {
        ::close(fd);
    }
    if (parent < 0) {
        throw std::runtime_error("fork");
    }
    pid_t launcher = -1;
    const bool got_pid = ::read(pid_pipe[0], &launcher, sizeof launcher) == sizeof launcher;
    ::close(pid_pipe[0]);

    LaunchResult result;
    platform::read_all(out[0], result.output);
    ::close(out[0]);
    // The launcher's process ends (and stays a zombie of the parent) before the parent goes;
    // then it passes to us.
    if (got_pid) {
        // The pidfd shows the launcher's end without reaping it, while it is still the parent's
        // zombie.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, launcher, 0));
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            ::close(pidfd);
        }
    }
    ::kill(parent, SIGKILL);
    int status = 0;
    ::waitpid(parent, &status, 0);
    // If the launcher was never reaped, the result keeps its default status.
    if (got_pid && ::waitpid(launcher, &status, 0) == launcher) {
        result.status = decode(status);
    }
    return result;
}

ProgramFolder::ProgramFolder(const std::string& name) {
    // mkdtemp rewrites the XXXXXX in the string itself.
    std::string base = (fs::temp_directory_path() / "orvantix-elevate-XXXXXX").string();
    if (::mkdtemp(base.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    base_ = base;
    path_ = base_ / name;
    fs::create_directory(path_);
    // Other users must reach the folder to run the programs in it.
    fs::permissions(base_, fs::perms(0755));
    fs::permissions(path_, fs::perms(0755));
    fs::copy_file(ORVANTIX_LAUNCHER, launcher());
    fs::copy_file(ORVANTIX_RULE_PROGRAM, rule_program());
    fs::copy_file(ORVANTIX_RULE_OFF_PROGRAM, off_program());
    fs::copy_file(ORVANTIX_IDENTITY_PROBE, client());
    for (const fs::path& program : {launcher(), rule_program(), off_program(), client()}) {
        fs::permissions(program, fs::perms(0755));
    }
    fs::create_directory(path_ / "tools");
    fs::permissions(path_ / "tools", fs::perms(0755));
    fs::copy_file(ORVANTIX_IDENTITY_PROBE, core());
    fs::permissions(core(), fs::perms(0755));
}

ProgramFolder::~ProgramFolder() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing.
    fs::remove_all(base_, ec);
}

std::map<std::string, std::vector<std::string>> parse_report(const std::string& output) {
    std::map<std::string, std::vector<std::string>> report;
    std::istringstream lines(output);
    // Lines without '=' are skipped; a key seen again gains another value in order, and only the
    // first '=' splits, so "a=b=c" gives a → "b=c".
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            report[line.substr(0, eq)].push_back(line.substr(eq + 1));
        }
    }
    return report;
}

}  // namespace orvantix::testing
