#include "platform/polkit_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error_tail.h"
#include "platform/linux/process_sys.h"
#include "platform/unique_fd.h"

namespace orvantix::platform {

namespace {

// Reads what is there into `into`, keeping its last kPolkitCheckOutputMax bytes (pkcheck's reason
// is its last line), so that the writer never stalls on a full pipe. False at the end of the
// pipe.
bool drain(int fd, std::string& into) {
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    if (into.size() > kPolkitCheckOutputMax) {
        into.erase(0, into.size() - kPolkitCheckOutputMax);
    }
    return true;
}

// The last line of `text` with anything, at most kPolkitReasonMax bytes (never inside a
// character), control characters as blanks.
std::string last_line(const std::string& text) {
    std::string line;
    std::size_t end = text.size();
    while (line.empty() && end > 0) {
        const std::size_t start = text.rfind('\n', end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        line.assign(std::min(end - from, kPolkitReasonMax), ' ');
        line.resize(copy_as_line(text.data() + from, end - from, line.data(), kPolkitReasonMax));
        end = start == std::string::npos ? 0 : start;
    }
    return line;
}

}  // namespace

PolkitGrant check_polkit_grant(const char* pkcheck, const char* action_id, pid_t pid,
                               std::chrono::milliseconds limit) noexcept {
    try {
        std::string program = pkcheck;
        std::string action = action_id;
        std::string process = std::to_string(pid);
        std::string action_flag = "--action-id";
        std::string process_flag = "--process";
        char* argv[] = {program.data(),      action_flag.data(), action.data(),
                        process_flag.data(), process.data(),     nullptr};
        char* envp[] = {nullptr};

        if (::access(pkcheck, X_OK) != 0) {
            return {false, false,
                    std::string("нет программы ") + pkcheck + ": " + std::strerror(errno)};
        }
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return {false, false, std::string("pipe: ") + std::strerror(errno)};
        }
        UniqueFd out_read(out[0]);
        UniqueFd out_write(out[1]);
        if (::pipe2(err, O_CLOEXEC) != 0) {
            return {false, false, std::string("pipe: ") + std::strerror(errno)};
        }
        UniqueFd err_read(err[0]);
        UniqueFd err_write(err[1]);
        const pid_t child = ::fork();
        if (child < 0) {
            return {false, false, std::string("fork: ") + std::strerror(errno)};
        }
        if (child == 0) {
            const int null_fd = ::open("/dev/null", O_RDONLY);
            if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_write.get(), 1) < 0 ||
                ::dup2(err_write.get(), 2) < 0) {
                ::_exit(127);
            }
            linux_sys::close_fds_except(nullptr, 0);
            linux_sys::reset_signals();
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        out_write.reset();
        err_write.reset();
        const int pidfd = linux_sys::pidfd_open(child);

        // Until both pipes end (pkcheck has ended, or left them to nobody) or the time is up.
        std::string output;
        std::string errors;
        const long long deadline = linux_sys::monotonic_ms() + limit.count();
        bool out_open = true;
        bool err_open = true;
        bool in_time = true;
        while (out_open || err_open) {
            const long long left = deadline - linux_sys::monotonic_ms();
            if (left <= 0) {
                in_time = false;
                break;
            }
            struct pollfd p[2] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                                  {err_open ? err_read.get() : -1, POLLIN, 0}};
            const int ready = ::poll(p, 2, static_cast<int>(left));
            if (ready < 0 && errno != EINTR) {
                in_time = false;
                break;
            }
            if (ready > 0 && p[0].revents != 0) {
                out_open = drain(out_read.get(), output);
            }
            if (ready > 0 && p[1].revents != 0) {
                err_open = drain(err_read.get(), errors);
            }
        }
        // Both pipes closed: the end is near; the rest of the limit still holds.
        int status = 0;
        bool ended = false;
        if (in_time && pidfd >= 0) {
            const long long left = deadline - linux_sys::monotonic_ms();
            struct pollfd p = {pidfd, POLLIN, 0};
            ended = left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1;
        } else if (in_time) {
            ended = true;  // without a pidfd the wait below blocks; the pipes ended already
        }
        if (!ended) {
            ::kill(child, SIGKILL);  // still ours: not reaped yet
        }
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        if (!ended) {
            return {false, false,
                    "pkcheck не ответил за " + std::to_string((limit.count() + 999) / 1000) + " с"};
        }
        if (!WIFEXITED(status)) {
            return {false, false, "pkcheck завершён сигналом " + std::to_string(WTERMSIG(status))};
        }
        const int code = WEXITSTATUS(status);
        if (code == 0) {
            // A kept authentication answers with its id among the details.
            if (output.find("temporary_authorization_id") != std::string::npos) {
                return {false, true, "есть только недавно введённый пароль, разрешения нет"};
            }
            return {true, true, ""};
        }
        // 1: not authorised; 2: a password would be needed; 3: dismissed. Anything else is
        // pkcheck's own failure.
        const bool answered = code >= 1 && code <= 3;
        const std::string said = last_line(errors);
        return {false, answered,
                said.empty() ? "pkcheck завершился с кодом " + std::to_string(code) : said};
    } catch (...) {
        return {false, false, "не хватило памяти"};
    }
}

}  // namespace orvantix::platform
