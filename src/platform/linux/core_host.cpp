/*
 * Connects the client to an engine-start service over a socket inherited at kCoreHostFd and
 * forwards engine start requests through it. adopt_core_host checks that descriptor, moves it to a
 * close-on-exec number of at least 10 and stores it through use_core_host. spawn_through_core_host
 * sends one encoded start message and reads one answer under host_mutex, then builds a
 * ChildProcess from the answer or throws. core_host_connected polls the same link for a hang-up.
 */
#include "platform/core_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/errors.h"
#include "platform/elevation.h"
#include "platform/linux/child_process_state.h"
#include "platform/linux/core_host_wire.h"
#include "platform/linux/keeper_link.h"

namespace orvantix::platform {

namespace wire = core_host_wire;

namespace {

// One request and its answer at a time: the answers carry no request number.
std::mutex host_mutex;
// Empty until use_core_host stores a link; while it is empty, spawn_through_core_host throws with
// ENOTCONN and core_host_connected reports false.
UniqueFd host_link;

// A socket of ours in every way the launcher makes it: anything else at that number was not
// handed over by the launcher and is not trusted.
bool is_core_host_socket(int fd) {
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &size) != 0 || value != AF_UNIX) {
        return false;
    }
    // getsockopt overwrote size with the length it wrote, so size is reset before each further
    // query.
    size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_SEQPACKET) {
        return false;
    }
    ucred peer{};
    size = sizeof peer;
    // SO_PEERCRED gives the process at the other end, which must be a real process running as the
    // same user as this one.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0 &&
           peer.uid == ::getuid();
}

OsError host_gone(int code) {
    return os_error_from_errno("Служба запуска движков недоступна", code);
}

}  // namespace

void adopt_core_host() noexcept {
    // F_GETFD fails when nothing is open at that number, so there is no host and nothing to close.
    if (::fcntl(kCoreHostFd, F_GETFD) < 0) {
        return;
    }
    if (!is_core_host_socket(kCoreHostFd)) {
        ::close(kCoreHostFd);
        return;
    }
    // Away from the well-known number and close-on-exec: no child may reach the host.
    const int fd = ::fcntl(kCoreHostFd, F_DUPFD_CLOEXEC, 10);
    ::close(kCoreHostFd);
    // If the duplicate fails, the number is already closed and the client stays without a host.
    if (fd >= 0) {
        use_core_host(UniqueFd(fd));
    }
}

void use_core_host(UniqueFd link) noexcept {
    std::lock_guard lock(host_mutex);
    host_link = std::move(link);
}

bool core_host_connected() noexcept {
    std::lock_guard lock(host_mutex);
    if (!host_link) {
        return false;
    }
    pollfd p{host_link.get(), POLLRDHUP, 0};
    // Only POLLRDHUP is asked for, with a zero timeout, so 0 means no hang-up or error yet; a
    // failing poll also reads as disconnected.
    return ::poll(&p, 1, 0) == 0;
}

ChildProcess spawn_through_core_host(std::string_view core, const SpawnRequest& request) {
    const auto& args = request.arguments;
    if (args.size() != 3 || args[0] != "run" || args[1] != "-c") {
        throw OsError("Движок запускается только как \"run -c <файл настроек>\"", EINVAL);
    }
    const std::string message = wire::encode_start({std::string(core), args[2]});
    std::string answer;
    std::vector<UniqueFd> fds;
    {
        // The lock spans both send and receive, so no other caller's request can come between and
        // take this answer.
        std::lock_guard lock(host_mutex);
        if (!host_link) {
            throw host_gone(ENOTCONN);
        }
        if (!wire::send_message(host_link.get(), message)) {
            throw host_gone(errno);
        }
        const ssize_t n = wire::receive_message(host_link.get(), answer, fds);
        if (n <= 0) {
            // A zero-length read means the host closed the link, reported as ECONNRESET.
            throw host_gone(n < 0 ? errno : ECONNRESET);
        }
    }
    if (answer.size() == keeper_link::kMessageSize && answer[0] == wire::kStarted &&
        fds.size() == 2) {
        auto state = std::make_unique<ChildProcess::State>();
        state->pid = keeper_link::decode(answer.data()).second;
        state->link = std::move(fds[0]);
        state->output = std::move(fds[1]);
        return ChildProcess(std::move(state));
    }
    if (answer.size() == 1 + keeper_link::kMessageSize && answer[0] == wire::kFailed) {
        const auto [stage, code] = keeper_link::decode(answer.data() + 1);
        throw start_error(stage, code, request);
    }
    if (!answer.empty() && answer[0] == wire::kRefused) {
        throw OsError("Запуск движка отклонён: " + answer.substr(1), EPERM);
    }
    // Any other shape, including a known tag with the wrong size or descriptor count, counts as a
    // protocol error.
    throw host_gone(EPROTO);
}

}  // namespace orvantix::platform
