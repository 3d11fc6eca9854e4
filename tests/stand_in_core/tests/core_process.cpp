/*
 * Starts a child process with pipes for its output and drains them on background threads into one
 * text guarded by a mutex. The constructor forks, rewires standard input, output and error in the
 * child, changes to the launch folder and execs. wait_exit polls waitpid without blocking and
 * caches the status; running, send and the destructor read that cache, so a reaped pid is not
 * signalled by them again. output joins the reader threads only once the status is known, which is
 * what makes the text complete after exit. write_config and launch prepare the config file and the
 * usual argument list the constructor takes.
 */
#include "core_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "loopback.h"

extern char** environ;

namespace orvantix::stand_in::testing {

fs::path tools_dir() {
    // Resolved from the running binary's own path, so the result does not depend on the current
    // directory.
    return fs::canonical("/proc/self/exe").parent_path() / "tools";
}

fs::path write_config(const fs::path& root, const std::string& folder, const std::string& text,
                      fs::perms file_mode, fs::perms folder_mode, const std::string& parent) {
    const fs::path dir = root / parent / folder;
    fs::create_directories(dir);
    const fs::path file = dir / "config.json";
    // The file is created 0600 and gets file_mode only after the write, so a mode without owner
    // write still leaves the content written.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write " + file.string());
    }
    ::close(fd);
    fs::permissions(file, file_mode);
    // The folder mode comes last because changing the file's mode needs search access to the
    // folder, which folder_mode may take away.
    fs::permissions(dir, folder_mode);
    return file;
}

Launch launch(const std::string& role, const fs::path& config) {
    const fs::path exe = tools_dir() / role;
    return Launch{exe, {exe.string(), "run", "-c", config.string()}, tools_dir()};
}

CoreProcess::CoreProcess(const Launch& how) {
    // err stays {-1, -1} when output is merged; the close and reader loops below skip it by its
    // negative descriptors.
    int out[2], err[2] = {-1, -1}, in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0 ||
        (!how.merged_output && ::pipe2(err, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe2 failed");
    }
    std::vector<char*> argv;
    for (const auto& a : how.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Read before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
    // effect, and exit with 127 instead of running orphaned.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // dup2 clears close-on-exec on descriptors 0, 1 and 2, so after execve only those survive,
        // while every pipe end and this descriptor close.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(how.null_stdin ? null : in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(how.merged_output ? out[1] : err[1], 2);
        // 126 separates a bad working folder from a failed execve, which exits with 127.
        if (::chdir(how.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(how.executable.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    // The parent drops the child's ends; without closing out[1] and err[1] here the readers would
    // never see end of file. in[1] is closed too, so a child reading the stdin pipe gets end of
    // file at once.
    for (int fd : {out[1], in[0], in[1], err[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (pid_ < 0) {
        ::close(out[0]);
        throw std::runtime_error("fork failed");
    }
    for (int fd : {out[0], err[0]}) {
        if (fd < 0) {
            continue;
        }
        // Each thread owns one read end and closes it at end of file; with separate pipes the
        // chunks interleave in arrival order.
        readers_.emplace_back([this, fd] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard lock(mutex_);
                output_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
}

CoreProcess::~CoreProcess() {
    // A still running child is killed and reaped first, so the readers reach end of file and the
    // joins below can finish.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
    }
    for (auto& r : readers_) {
        if (r.joinable()) {
            r.join();
        }
    }
}

std::optional<int> CoreProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // For example exit(3) gives 3, and death by SIGKILL (signal 9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

bool CoreProcess::running() {
    // A zero limit makes one WNOHANG check, because the deadline has already passed after the
    // first attempt.
    return !wait_exit(std::chrono::milliseconds(0));
}

void CoreProcess::send(int signal_number) {
    if (!status_) {
        ::kill(pid_, signal_number);
    }
}

std::string CoreProcess::output() {
    // Before exit the readers still run, so the copy below is only what has arrived so far.
    if (status_) {
        // The pipes end with the process; wait for the readers to take the rest.
        for (auto& r : readers_) {
            if (r.joinable()) {
                r.join();
            }
        }
    }
    std::lock_guard lock(mutex_);
    return output_;
}

bool CoreProcess::wait_listening(int port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked on each turn so a core that fails at start returns false at once instead of
        // waiting out the limit.
        if (!running()) {
            return false;
        }
        if (Fd probe = connect_loopback(port); probe.valid()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace orvantix::stand_in::testing
