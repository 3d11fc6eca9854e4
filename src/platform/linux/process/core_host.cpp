#include "platform/core_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "platform/elevation.h"
#include "platform/linux/process/child_process_state.h"
#include "platform/linux/process/core_host_wire.h"
#include "platform/linux/process/keeper_link.h"
#include "platform/linux/process/process_sys.h"

namespace orvantix::platform {

namespace wire = core_host_wire;

namespace {

// The link, held only to copy or replace the pointer and never across a wait: whoever asks
// whether there is a host (is_admin, every state of the page) must not wait on a start. A start
// keeps its own copy, so the descriptor stays open under it while the link is replaced.
std::mutex link_mutex;
std::shared_ptr<const UniqueFd> host_link;

// One start at a time: the answers carry no request number. Taken before link_mutex, never
// inside it.
std::mutex start_mutex;

std::shared_ptr<const UniqueFd> current_link() {
    std::lock_guard lock(link_mutex);
    return host_link;
}

// A socket of ours in every way the launcher makes it: anything else at that number was not
// handed over by the launcher and is not trusted.
bool is_core_host_socket(int fd) {
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &size) != 0 || value != AF_UNIX) {
        return false;
    }
    size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_SEQPACKET) {
        return false;
    }
    ucred peer{};
    size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0 &&
           peer.uid == ::getuid();
}

OsError host_gone(int code) {
    return os_error_from_errno("Служба запуска движков недоступна", code);
}

// Stops using `link` as the host, unless it was replaced meanwhile. The shutdown tells the host
// at once, while copies of the link may still be open: the host ends, and its cores with it.
void drop_link(const std::shared_ptr<const UniqueFd>& link) {
    ::shutdown(link->get(), SHUT_RDWR);
    std::lock_guard lock(link_mutex);
    if (host_link == link) {
        host_link.reset();
    }
}

// The host's answer on `fd` (non-blocking), waiting at most until `deadline`
// (linux_sys::monotonic_ms); as wire::receive_message, and -1 with ETIMEDOUT when the deadline
// passed.
ssize_t receive_answer(int fd, std::string& answer, std::vector<UniqueFd>& fds,
                       long long deadline) {
    for (;;) {
        const long long left = deadline - linux_sys::monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno != EINTR) {
            return -1;
        }
        if (rc > 0) {
            return wire::receive_message(fd, answer, fds);
        }
    }
}

}  // namespace

void adopt_core_host() noexcept {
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
    if (fd >= 0) {
        use_core_host(UniqueFd(fd));
    }
}

void use_core_host(UniqueFd link) noexcept {
    std::shared_ptr<const UniqueFd> next;
    if (link) {
        // Never blocks: a request goes out at once or the host counts as gone, and the answer
        // is read only once poll has seen it.
        const int flags = ::fcntl(link.get(), F_GETFL);
        ::fcntl(link.get(), F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
        try {
            next = std::make_shared<const UniqueFd>(std::move(link));
        } catch (...) {
            // Out of memory: no host rather than none noticed.
        }
    }
    std::lock_guard lock(link_mutex);
    host_link = std::move(next);
}

bool core_host_connected() noexcept {
    const auto link = current_link();
    if (!link) {
        return false;
    }
    pollfd p{link->get(), POLLRDHUP, 0};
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
        std::lock_guard start(start_mutex);
        // Taken after the turn came: a start before this one may have dropped the link.
        const auto link = current_link();
        if (!link) {
            throw host_gone(ENOTCONN);
        }
        const long long deadline =
            linux_sys::monotonic_ms() + std::chrono::milliseconds(kCoreHostAnswerLimit).count();
        if (!wire::send_message(link->get(), message)) {
            const int code = errno;
            drop_link(link);
            throw host_gone(code);
        }
        const ssize_t n = receive_answer(link->get(), answer, fds, deadline);
        if (n <= 0) {
            // Gone, or as good as gone: a late answer would be taken for the next start's.
            const int code = n < 0 ? errno : ECONNRESET;
            drop_link(link);
            throw host_gone(code);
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
    throw host_gone(EPROTO);
}

}  // namespace orvantix::platform
