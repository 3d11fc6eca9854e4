#include "platform/elevation.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/errors.h"
#include "platform/core_host.h"
#include "platform/error_tail.h"
#include "platform/file_io.h"
#include "platform/linux/process/process_sys.h"
#include "platform/logon_start.h"
#include "platform/reason_line.h"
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

// The first line of `text` that starts with the launcher's name and ": " and says more: how the
// launcher states its own refusal (elevate/refusal.h). Empty when there is none.
std::string_view own_line(std::string_view text) {
    constexpr std::string_view kName = kLauncherFile;
    constexpr std::string_view kSeparator = ": ";
    for (std::size_t line = 0; line < text.size();) {
        std::size_t end = text.find('\n', line);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view candidate = text.substr(line, end - line);
        if (candidate.size() > kName.size() + kSeparator.size() && candidate.starts_with(kName) &&
            candidate.substr(kName.size()).starts_with(kSeparator)) {
            return candidate;
        }
        line = end + 1;
    }
    return {};
}

// The launcher's standard error passes through the intermediate on its way to ours, which keeps
// its first bytes: a refusal states its reason there. Fixed buffers and plain system calls only.
class ErrorRelay {
  public:
    explicit ErrorRelay(int fd) : fd_(fd) {}

    int fd() const { return fd_; }

    // One read, passed on; false once the launcher's side is closed (then the relay is done).
    bool pass_on() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        const auto size = static_cast<std::size_t>(n);
        // A standard error that is gone must not stop the relay: the launcher's side would fill.
        write_all(STDERR_FILENO, buffer, size);
        const std::size_t take = std::min(size, sizeof head_ - head_size_);
        for (std::size_t i = 0; i < take; ++i) {
            head_[head_size_ + i] = buffer[i];
        }
        head_size_ += take;
        tail_.add(buffer, size);
        return true;
    }

    // Whatever is there without waiting.
    void pass_on_ready() {
        struct pollfd p = {fd_, POLLIN, 0};
        while (fd_ >= 0 && ::poll(&p, 1, 0) > 0 && pass_on()) {
        }
    }

    // Until every writer (the launcher and what it started) has closed its side.
    void pass_on_all() {
        while (fd_ >= 0 && pass_on()) {
        }
    }

    // Why the launcher refused: its own line (own_line), first looked for in what it wrote
    // first, then in what it wrote last (then `own` is set); or else the last lines it or pkexec
    // wrote (pkexec states a refusal or a dismissed prompt there). At most kReasonLineMax bytes,
    // into `out`, with its length.
    std::size_t reason(char* out, bool& own) const {
        std::string_view line = own_line({head_, head_size_});
        if (line.empty()) {
            line = own_line(tail_.whole_lines());
        }
        own = !line.empty();
        if (own) {
            return copy_as_line(line.data(), line.size(), out, kReasonLineMax);
        }
        return tail_.last_lines(out, kReasonLineMax);
    }

  private:
    int fd_;
    char head_[8192];
    std::size_t head_size_ = 0;
    ErrorTail tail_;
};

// The verdict byte ('1' ran, 'r' the launcher refused on its own, '0' otherwise not), and when
// not run the reason, or `otherwise` when nobody gave one.
void send_verdict(int report, bool ran, const ErrorRelay& relay, std::string_view otherwise) {
    char message[1 + kReasonLineMax];
    bool own = false;
    std::size_t reason = ran ? 0 : relay.reason(message + 1, own);
    message[0] = ran ? '1' : own ? 'r' : '0';
    if (!ran && reason == 0) {
        reason = copy_as_line(otherwise.data(), otherwise.size(), message + 1, kReasonLineMax);
    }
    write_all(report, message, 1 + reason);
    ::close(report);
}

// How the launcher ended, for a refusal that says nothing else; into `out`, which holds 128.
std::string_view ending(int status, char* out) {
    const std::string_view text = WIFSIGNALED(status) ? "программа запуска завершилась по сигналу "
                                                      : "программа запуска завершилась с кодом ";
    std::size_t n = text.copy(out, 100);
    int number = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
    char digits[12];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (count > 0) {
        out[n++] = digits[--count];
    }
    return {out, n};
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
    int errors[2];
    if (::pipe(watch) != 0 || ::pipe(errors) != 0) {
        send_verdict(report, false, ErrorRelay(-1), "не удалось создать канал для запроса прав");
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
        ::dup2(errors[1], STDERR_FILENO);
        ::close(errors[0]);
        ::close(errors[1]);
        ::execve(launcher, argv, envp);
        // Said where the launcher's own reason would be. strerrorname_np only looks up a table.
        const char* error = ::strerrorname_np(errno);
        for (const char* part :
             {"не удалось запустить ", launcher, ": ", error ? error : "?", "\n"}) {
            write_all(STDERR_FILENO, std::string_view(part));
        }
        ::_exit(127);
    }
    ::close(watch[1]);
    ::close(errors[1]);
    ErrorRelay relay(errors[0]);
    if (child < 0) {
        send_verdict(report, false, relay, "не удалось запустить программу запуска");
        ::_exit(127);
    }
    // A standard error that is gone ends a write, not this process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    const int pidfd = sys::pidfd_open(child);
    for (;;) {
        struct pollfd p[2] = {{watch[0], POLLIN, 0}, {relay.fd(), POLLIN, 0}};
        if (::poll(p, relay.fd() >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (p[1].revents != 0) {
            relay.pass_on();
        }
        if (p[0].revents != 0) {
            char byte;
            const ssize_t n = ::read(watch[0], &byte, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                break;
            }
        }
    }
    ::close(watch[0]);

    // The prompt is over. A refusal ends the launcher at once; a program that runs goes on.
    int status = 0;
    bool ended = false;
    if (pidfd >= 0) {
        const long long deadline = linux_sys::monotonic_ms() + grace_ms;
        for (;;) {
            const long long left = deadline - linux_sys::monotonic_ms();
            struct pollfd p[2] = {{pidfd, POLLIN, 0}, {relay.fd(), POLLIN, 0}};
            const int rc =
                ::poll(p, relay.fd() >= 0 ? 2 : 1, left > 0 ? static_cast<int>(left) : 0);
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            if (rc > 0 && p[1].revents != 0) {
                relay.pass_on();
            }
            if (rc > 0 && p[0].revents != 0) {
                ended = wait_child(child, &status, 0);
                break;
            }
            if (rc <= 0) {
                break;
            }
        }
    } else {
        ended = wait_child(child, &status, WNOHANG);
    }
    // 126 and 127: dismissed, refused or not started (pkexec's statuses, which the launcher
    // passes on, or the launcher missing).
    const bool ran =
        !ended || (WIFEXITED(status) && WEXITSTATUS(status) != 126 && WEXITSTATUS(status) != 127);
    if (ended) {
        // What the launcher wrote before it ended is in the pipe by now.
        relay.pass_on_ready();
    }
    char how[128];
    send_verdict(report, ran, relay, ended ? ending(status, how) : std::string_view());
    relay.pass_on_all();
    if (!ended) {
        wait_child(child, &status, 0);
    }
    ::_exit(ran ? 0 : 1);
}

// Why no request could be made, as a refusal's reason.
void tell(std::string* refusal, const std::string& why) noexcept {
    if (refusal == nullptr) {
        return;
    }
    try {
        *refusal = as_reason_line(why);
    } catch (...) {
    }
}

std::string errno_text(const std::string& what, int code) {
    return os_error_from_errno(what, code).what();
}

}  // namespace

std::filesystem::path launcher_path() {
    return executable_path().parent_path() / kLauncherFile;
}

bool relaunch_elevated(const std::filesystem::path& launcher,
                       const std::vector<std::pair<std::string, std::string>>& environment,
                       std::chrono::milliseconds grace, std::string* refusal,
                       std::string* launcher_reason) noexcept {
    if (launcher_reason != nullptr) {
        launcher_reason->clear();
    }
    try {
        // Missing beside a copy that was not installed (a build, the demo's temporary folder).
        if (::access(launcher.c_str(), X_OK) != 0) {
            tell(refusal, errno_text("нет программы запуска " + launcher.string(), errno));
            return false;
        }
        std::vector<std::string> strings = {launcher.string()};
        for (auto& arg : program_arguments()) {
            if (arg != kMinimizedOption) {
                strings.push_back(std::move(arg));
            }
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
            tell(refusal, errno_text("не удалось запросить права", errno));
            return false;
        }
        UniqueFd report_read(fds[0]);
        UniqueFd report_write(fds[1]);
        const pid_t launcher = ::fork();
        if (launcher < 0) {
            tell(refusal, errno_text("не удалось запросить права", errno));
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
        std::string message;
        read_all(report_read.get(), message);
        if (message.empty()) {
            tell(refusal, "запрос прав прервался без ответа");
        } else if (refusal != nullptr && message.size() > 1 && message[0] != '1') {
            *refusal = message.substr(1, kReasonLineMax);
        }
        if (launcher_reason != nullptr && !message.empty() && message[0] == 'r') {
            // The line without the launcher's name: the caller names what asked.
            constexpr std::size_t kName = std::string_view(kLauncherFile).size() + 2;
            *launcher_reason = message.size() > 1 + kName ? message.substr(1 + kName) : "";
        }
        return !message.empty() && message[0] == '1';
    } catch (const std::exception& e) {
        tell(refusal, e.what());
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace orvantix::platform
