/*
 * Runs an accept thread that polls the listening socket together with an eventfd and starts one
 * handler thread per connection, recording each descriptor in open_. stop sets stopping_ under
 * mutex_ and shuts open connections down so blocked handlers return. It then wakes pause waiters
 * and the accept poll, and joins the acceptor before the handlers so no thread is added during the
 * joins. Finally it closes both descriptors. The shared socket helpers used by the test servers
 * also live here.
 */
#include "support/net/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace orvantix::testing {

int bind_socket(const std::string& address, int port, int type, int* bound_port, bool reuse) {
    sockaddr_storage ss{};
    socklen_t len;
    // A colon means IPv6; anything else goes to inet_pton as IPv4.
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr) != 1) {
            throw std::runtime_error("bad address " + address);
        }
        len = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) {
            throw std::runtime_error("bad address " + address);
        }
        len = sizeof *sa;
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    const int one = 1;
    if (reuse) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(err));
    }
    // Reads back the port the kernel chose when port 0 was asked for.
    socklen_t slen = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen);
    *bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

ClosedPort::ClosedPort(int type, const std::string& address)
    : fd_(bind_socket(address, 0, type, &port_, false)) {
    if (type == SOCK_DGRAM) {
        sockaddr_storage self{};
        socklen_t len = sizeof self;
        // getsockname supplies the kernel-chosen address so the UDP socket can be connected to
        // itself.
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&self), len) != 0) {
            const int err = errno;
            ::close(fd_);
            throw std::runtime_error(std::string("connect: ") + std::strerror(err));
        }
    }
}

ClosedPort::~ClosedPort() {
    ::close(fd_);
}

bool write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_fully(int fd, std::size_t n, std::string& out) {
    // Reads into a scratch buffer so out is left untouched when the peer closes early.
    std::string buf(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::recv(fd, buf.data() + done, n - done, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(r);
    }
    out += buf;
    return true;
}

bool wait_readable(int fd, int wake_fd) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // When both are ready the wake wins; the eventfd is never read, so after stop every later
        // wait returns false.
        return fds[1].revents == 0;
    }
}

TcpListener::TcpListener(const std::string& address, int port, Handler handler)
    : handler_(std::move(handler)) {
    listen_fd_ = bind_socket(address, port, SOCK_STREAM, &port_);
    if (::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("listen failed");
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpListener::~TcpListener() {
    stop();
}

void TcpListener::stop() {
    {
        std::lock_guard lock(mutex_);
        // A second stop, such as the destructor's after an explicit one, returns here.
        if (stopping_) {
            return;
        }
        stopping_ = true;
        for (const int fd : open_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    stopped_cv_.notify_all();
    const std::uint64_t one = 1;
    // The eventfd write makes the accept poll return; its result is not needed.
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    acceptor_.join();
    for (auto& t : threads_) {
        t.join();
    }
    ::close(listen_fd_);
    ::close(wake_fd_);
}

bool TcpListener::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool TcpListener::pause(double seconds) const {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns stopping_ at wake or time-out, so a full pause gives true
    // and a stop during it gives false.
    return !stopped_cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [this] { return stopping_; });
}

void TcpListener::accept_loop() {
    while (wait_readable(listen_fd_, wake_fd_)) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        // Checked under the same lock stop takes, so no connection is added once stop has begun
        // joining.
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_.insert(fd);
        threads_.emplace_back([this, fd] {
            try {
                handler_(fd);
            } catch (...) {
                // A test server never takes the test process down.
            }
            // Erasing and closing under mutex_ keeps stop from shutting down a descriptor number
            // that was already closed and reused.
            std::lock_guard inner(mutex_);
            open_.erase(fd);
            ::close(fd);
        });
    }
}

}  // namespace orvantix::testing
