/*
 * Wraps a non-blocking descriptor. Each operation takes one deadline from the socket's time-out
 * when it starts, and whenever a call would block it waits in wait_ready until that deadline.
 * connect_tcp creates the socket, sets the time-out, then connects. set_timeout must come before
 * the operation it is meant to bound, because each operation reads timeout_ when it starts.
 */
#include "net/socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/errors.h"
#include "net/net_errors.h"

namespace orvantix::net {

Deadline deadline_after(double seconds) {
    const auto now = SteadyClock::now();
    // Written as !(seconds > 0) so that NaN, like zero and negative values, gives now; 1.5 gives
    // now plus 1.5 s.
    if (!(seconds > 0)) {
        return now;
    }
    return now + std::chrono::duration_cast<SteadyClock::duration>(
                     std::chrono::duration<double>(seconds));
}

Socket::Socket(int family, int type) : family_(family) {
    fd_ = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        throw_socket_error(errno);
    }
}

Socket::~Socket() {
    close();
}

// The source's descriptor becomes -1, so its destructor and close() leave the moved descriptor
// open.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), family_(other.family_), timeout_(other.timeout_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed before taking over the other one, so it is not leaked.
        close();
        fd_ = std::exchange(other.fd_, -1);
        family_ = other.family_;
        timeout_ = other.timeout_;
    }
    return *this;
}

void Socket::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Socket::wait_ready(short events, Deadline deadline) const {
    for (;;) {
        const auto left = deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) {
            throw TimeoutError(kTimeoutMessage);
        }
        // Round up: 0.1 ms left must still wait, not spin or give up.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd pfd{fd_, events, 0};
        // The wait is capped at 2^30 ms to fit poll's int argument; a time-out return of 0, or
        // EINTR, loops back to recompute what is left and throws once the deadline passes.
        const int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
        if (n > 0) {
            return;  // ready, or an error that the next call reports
        }
        if (n < 0 && errno != EINTR) {
            throw_socket_error(errno);
        }
    }
}

void Socket::connect(const std::string& host, int port) {
    if (port < 0 || port > 65535) {
        throw OsError("Некорректный порт " + std::to_string(port));
    }
    addrinfo hints{};
    hints.ai_family = family_;
    // Numeric only: getaddrinfo does no DNS lookup here, and a name fails with OsError; only the
    // first result is used.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        throw OsError("Некорректный адрес " + host + ": " + ::gai_strerror(rc));
    }
    sockaddr_storage addr{};
    const socklen_t len = found->ai_addrlen;
    std::memcpy(&addr, found->ai_addr, len);
    ::freeaddrinfo(found);

    // The deadline starts after the address is parsed, and only the wait for the connection is
    // bounded by it.
    const Deadline deadline = deadline_after(timeout_);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
        return;
    }
    // An interrupted non-blocking connect keeps going in the background, so EINTR is treated like
    // EINPROGRESS: wait until the socket is writable, then read the outcome from SO_ERROR.
    if (errno != EINPROGRESS && errno != EINTR) {
        throw_socket_error(errno);
    }
    wait_ready(POLLOUT, deadline);
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
        throw_socket_error(errno);
    }
    if (err != 0) {
        throw_socket_error(err);
    }
}

void Socket::send_all(std::string_view data) {
    const Deadline deadline = deadline_after(timeout_);
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE, thrown as BrokenPipeError, rather than a
        // signal.
        const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_ready(POLLOUT, deadline);
        } else if (errno != EINTR) {
            throw_socket_error(errno);
        }
    }
}

std::string Socket::recv_some(std::size_t max) {
    const Deadline deadline = deadline_after(timeout_);
    std::string out(max, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd_, out.data(), max, 0);
        if (n >= 0) {
            // A zero-byte result, the peer's end of stream, shrinks out to empty.
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_ready(POLLIN, deadline);
        } else if (errno != EINTR) {
            throw_socket_error(errno);
        }
    }
}

Socket connect_tcp(const std::string& host, int port, double timeout) {
    const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    Socket sock(family, SOCK_STREAM);
    sock.set_timeout(timeout);
    sock.connect(host, port);
    return sock;
}

}  // namespace orvantix::net
