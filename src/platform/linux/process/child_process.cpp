/*
 * Starts a child through a keeper process and follows it over the keeper's SOCK_SEQPACKET link.
 * spawn builds argv with the executable as argv[0], runs start_kept, and decodes the keeper's
 * first report: kStarted carries the pid, and any other kind carries the failed stage and its
 * errno. The shared State holds the link, the output pipe and the exit code under one mutex. poll
 * and wait read the keeper's final report without blocking. terminate and kill send one-byte
 * commands, but only while no exit code is known.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"
#include "platform/linux/process/child_process_state.h"
#include "platform/linux/process/keeper.h"
#include "platform/linux/process/keeper_link.h"
#include "platform/linux/process/process_sys.h"

// The child gets the client's own environment.
extern char** environ;

namespace orvantix::platform {

namespace sys = linux_sys;
using namespace keeper_link;

namespace {

// A signal death becomes a negative number and a normal exit keeps its status: SIGTERM (15) gives
// -15, and exit(3) gives 3.
int return_code(int status) {
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

}  // namespace

// Chooses the path that names the error: the working folder for a failed chdir, the executable for
// a failed exec, and a general message for any other stage.
OsError start_error(char stage, int code, const SpawnRequest& request) {
    if (stage == kFailedDir) {
        return os_error_from_errno(request.working_dir.string(), code);
    }
    if (stage == kFailedExec) {
        return os_error_from_errno(request.executable.string(), code);
    }
    return os_error_from_errno("Не удалось запустить процесс", code);
}

ChildProcess ChildProcess::spawn(const SpawnRequest& request) {
    // argv points into these strings, so they must outlive start_kept.
    std::vector<std::string> strings;
    strings.reserve(request.arguments.size() + 1);
    strings.push_back(request.executable.string());
    strings.insert(strings.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only after every push, so no reallocation can move them.
    for (auto& s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    const std::string working_dir = request.working_dir.string();

    // A null working folder makes the child skip chdir.
    sys::KeeperPlan plan{strings.front().c_str(),
                         argv.data(),
                         environ,
                         working_dir.empty() ? nullptr : working_dir.c_str(),
                         -1,
                         -1};
    sys::KeptStart started = sys::start_kept(plan);
    // A set failed_step means the client's own setup failed, before any report from the child:
    // socketpair, pipe2, fork, or a short report.
    if (started.failed_step != nullptr) {
        throw os_error_from_errno(started.failed_step, started.error);
    }
    const auto [kind, value] = decode(started.report);
    if (kind != kStarted) {
        throw start_error(kind, value, request);
    }
    auto state = std::make_unique<State>();
    state->pid = value;
    state->link = std::move(started.link);
    state->output = std::move(started.output);
    return ChildProcess(std::move(state));
}

// The caller holds the mutex. Once returncode is set it never changes, and the socket is not read
// again.
void ChildProcess::State::collect_locked() {
    if (returncode || !link) {
        return;
    }
    char message[kMessageSize];
    const ssize_t n = ::recv(link.get(), message, sizeof message, MSG_DONTWAIT);
    // EAGAIN means the keeper has not reported yet, so the child still runs.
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

// Collecting first keeps a command from going to a keeper that has already reported. MSG_NOSIGNAL
// avoids SIGPIPE from a closed link, and a failed send is ignored.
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

// A default-made or moved-from process has no state and reports -1.
pid_t ChildProcess::pid() const {
    return state_ ? state_->pid : -1;
}

// The descriptor moves out, so a second call returns an empty one.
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

// The mutex is released before each poll, so terminate and kill from other threads are not held
// up. With a timeout of 0 the deadline is now: one collect, then nullopt if the child still runs.
std::optional<int> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (!state_) {
        return std::nullopt;
    }
    const long long deadline =
        linux_sys::monotonic_ms() + timeout.value_or(std::chrono::milliseconds(0)).count();
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            state_->collect_locked();
            if (state_->returncode) {
                return state_->returncode;
            }
        }
        // -1 makes poll block until the link becomes readable, which happens on the final report
        // or on a close.
        int wait_ms = -1;
        if (timeout) {
            const long long left = deadline - linux_sys::monotonic_ms();
            if (left <= 0) {
                return std::nullopt;
            }
            // Capped at 2^30 ms so the count fits poll's int.
            wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        struct pollfd fd = {state_->link.get(), POLLIN, 0};
        ::poll(&fd, 1, wait_ms);
    }
}

// The keeper sends SIGTERM to the child alone.
void ChildProcess::terminate() {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        state_->send_locked(kTerminate);
    }
}

// The keeper sends SIGKILL to the child's whole process group.
void ChildProcess::kill() {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        state_->send_locked(kKill);
    }
}

}  // namespace orvantix::platform
