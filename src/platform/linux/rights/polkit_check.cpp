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

#include "platform/linux/process/process_sys.h"
#include "platform/reason_line.h"
#include "platform/unique_fd.h"

namespace orvantix::platform {

namespace {

// One of pkcheck's outputs: all of it up to kPolkitCheckOutputMax; past that only its last
// kPolkitCheckOutputMax bytes stay (the reason is the last line), and it is no longer whole.
struct Output {
    std::string text;
    bool whole = true;
    bool open = true;  // its pipe has not ended

    void add(const char* data, std::size_t size) {
        text.append(data, size);
        if (text.size() > kPolkitCheckOutputMax) {
            text.erase(0, text.size() - kPolkitCheckOutputMax);
            whole = false;
        }
    }
};

// The most read from one pipe between two looks at whether pkcheck has ended.
constexpr std::size_t kDrainStep = 65536;

// Reads from the non-blocking `fd` what is there now, `most` bytes at most, so that the writer
// never stalls on a full pipe and a writer that never stops cannot hold the reader.
void drain(int fd, Output& into, std::size_t most) {
    char buffer[16384];
    std::size_t taken = 0;
    while (into.open && taken < most) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, most - taken));
        if (n > 0) {
            into.add(buffer, static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
        } else if (n == 0) {
            into.open = false;
        } else if (errno == EAGAIN) {
            return;
        } else if (errno != EINTR) {
            into.open = false;
        }
    }
}

int read_without_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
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
        if (read_without_blocking(out_read.get()) != 0 ||
            read_without_blocking(err_read.get()) != 0) {
            const int error = errno;
            ::kill(child, SIGKILL);  // still ours: not reaped yet
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            return {false, false, std::string("fcntl: ") + std::strerror(error)};
        }
        const UniqueFd pidfd(linux_sys::pidfd_open(child));

        // Until pkcheck itself ends or the time is up. What it started may keep the pipes open
        // after it: its end, not theirs, is the answer.
        Output output;
        Output errors;
        const long long deadline = linux_sys::monotonic_ms() + limit.count();
        int status = 0;
        bool ended = false;
        while (!ended) {
            const long long left = deadline - linux_sys::monotonic_ms();
            if (left <= 0) {
                break;
            }
            struct pollfd p[3] = {{output.open ? out_read.get() : -1, POLLIN, 0},
                                  {errors.open ? err_read.get() : -1, POLLIN, 0},
                                  {pidfd.get(), POLLIN, 0}};
            // Without a pidfd its end is looked for between short waits.
            const int wait =
                pidfd ? static_cast<int>(left) : static_cast<int>(std::min(left, 50LL));
            const int ready = ::poll(p, 3, wait);
            if (ready < 0 && errno != EINTR) {
                break;
            }
            if (ready > 0 && p[0].revents != 0) {
                drain(out_read.get(), output, kDrainStep);
            }
            if (ready > 0 && p[1].revents != 0) {
                drain(err_read.get(), errors, kDrainStep);
            }
            if (!pidfd || (ready > 0 && p[2].revents != 0)) {
                pid_t reaped = 0;
                while ((reaped = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
                }
                ended = reaped == child;
            }
        }
        if (!ended) {
            ::kill(child, SIGKILL);  // still ours: not reaped yet
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return {false, false,
                    "pkcheck не ответил за " + std::to_string((limit.count() + 999) / 1000) + " с"};
        }
        // What it wrote before its end is in the pipes now: a pipe's capacity at most, beyond
        // which anything is another writer's.
        const int capacity = ::fcntl(out_read.get(), F_GETPIPE_SZ);
        const std::size_t rest = capacity > 0 ? static_cast<std::size_t>(capacity) : 1u << 20;
        drain(out_read.get(), output, rest);
        drain(err_read.get(), errors, rest);

        if (!WIFEXITED(status)) {
            return {false, false, "pkcheck завершён сигналом " + std::to_string(WTERMSIG(status))};
        }
        const int code = WEXITSTATUS(status);
        if (code == 0) {
            // A kept authentication answers with its id among the details, wherever they are.
            if (!output.whole) {
                return {false, false,
                        "ответ pkcheck длиннее " + std::to_string(kPolkitCheckOutputMax) + " байт"};
            }
            if (output.text.find("temporary_authorization_id") != std::string::npos) {
                return {false, true, "есть только недавно введённый пароль, разрешения нет"};
            }
            return {true, true, ""};
        }
        // 1: not authorised; 2: a password would be needed; 3: dismissed. Anything else is
        // pkcheck's own failure.
        const bool answered = code >= 1 && code <= 3;
        const std::string said = pick_reason_line(errors.text);
        return {false, answered,
                said.empty() ? "pkcheck завершился с кодом " + std::to_string(code) : said};
    } catch (...) {
        return {false, false, "не хватило памяти"};
    }
}

}  // namespace orvantix::platform
