#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace orvantix::stand_in::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

// One send call; a short send counts as failure just like an error.
bool send_all(int fd, const Bytes& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Loops until exactly size bytes have arrived; a closed peer (0) or an error or time-out (-1)
// returns false and leaves a partial buffer.
bool recv_exact(int fd, Bytes& out, std::size_t size) {
    out.assign(size, 0);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// sin starts zeroed, so it binds port 0 and the kernel picks the port; a failed socket() gives -1,
// which makes bind fail and throw.
Fd bound_listener(int& port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    // sin_port is in network order; e.g. the bytes 0x9C 0x41 become 40001.
    port = ntohs(sin.sin_port);
    return fd;
}

}  // namespace

// A moved-from or default Fd holds -1 and closes nothing.
Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Swapping hands this object's former descriptor to other, which closes it when it is destroyed.
Fd& Fd::operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
}

Fd connect_loopback(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Five-second time-outs make a stalled core fail recv_exact instead of blocking the test for
    // good.
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        // On a refused connection the socket is closed by fd's destructor and an invalid Fd is
        // returned.
        return Fd();
    }
    return fd;
}

int free_port() {
    int port = 0;
    // The listener is a temporary, so it is closed and the port released as soon as this statement
    // ends.
    bound_listener(port);
    return port;
}

EchoServer::EchoServer(std::string name) : name_(std::move(name)) {
    // listener_ is set before the acceptor thread starts, because that thread reads it.
    listener_ = bound_listener(port_);
    ::listen(listener_.get(), 16);
    // Each accepted connection is recorded and served by its own thread, which sends the name and
    // a line feed, then echoes until recv returns 0 or fails.
    acceptor_ = std::thread([this] {
        for (;;) {
            const int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            // The destructor's shutdown makes accept return, so the flag is checked first; a
            // connection accepted during that race is closed, not served.
            if (stopping_) {
                if (c >= 0) {
                    ::close(c);
                }
                return;
            }
            if (c < 0) {
                continue;
            }
            // connections_ and threads_ are shared with the destructor, which reads them under the
            // same mutex.
            std::lock_guard lock(mutex_);
            connections_.push_back(c);
            threads_.emplace_back([this, c] {
                const std::string hello = name_ + "\n";
                ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
                char buf[4096];
                ssize_t n;
                while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
                    ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                }
            });
        }
    });
}

// The order matters: set the flag and wake the acceptor, join it so no connection is added, shut
// each connection so its thread's recv returns, join those threads, then close the descriptors,
// which no thread uses any more.
EchoServer::~EchoServer() {
    stopping_ = true;
    // Wakes the acceptor; the connections are shut so that their threads end.
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int c : connections_) {
        ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) {
        t.join();
    }
    for (int c : connections_) {
        ::close(c);
    }
}

// stage stays Closed when connecting, sending or reading fails at any point.
SocksOutcome socks_connect(int port, const std::string& username, const std::string& password,
                           const std::string& host, int target_port) {
    SocksOutcome out;
    Fd fd = connect_loopback(port);
    // 0x02 is the user name and password method, 0x00 no authentication; the greeting is 05 01
    // <method>.
    const std::uint8_t method = username.empty() ? 0x00 : 0x02;
    Bytes reply;
    if (!fd.valid() || !send_all(fd.get(), {0x05, 0x01, method}) ||
        !recv_exact(fd.get(), reply, 2)) {
        return out;
    }
    // The server must pick exactly the offered method; any other reply, such as 05 FF, is
    // MethodRefused.
    if (reply != Bytes{0x05, method}) {
        out.stage = SocksOutcome::Stage::MethodRefused;
        return out;
    }
    if (method == 0x02) {
        // Version 01, then length-prefixed user and password; e.g. "orvantix" and "pw" give 01 08
        // orvantix 02 pw.
        Bytes auth = {0x01, static_cast<std::uint8_t>(username.size())};
        auth.insert(auth.end(), username.begin(), username.end());
        auth.push_back(static_cast<std::uint8_t>(password.size()));
        auth.insert(auth.end(), password.begin(), password.end());
        if (!send_all(fd.get(), auth) || !recv_exact(fd.get(), reply, 2)) {
            return out;
        }
        // 01 00 is the only reply counted as success.
        if (reply != Bytes{0x01, 0x00}) {
            out.stage = SocksOutcome::Stage::AuthRefused;
            return out;
        }
    }
    // Version 05, command 01 (CONNECT), reserved 00; the address type and address follow.
    Bytes request = {0x05, 0x01, 0x00};
    std::uint8_t addr[16];
    // addr holds 16 bytes, enough for either literal; a host that is neither goes out as type 03
    // with a length byte.
    if (::inet_pton(AF_INET, host.c_str(), addr) == 1) {
        request.push_back(0x01);
        request.insert(request.end(), addr, addr + 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), addr) == 1) {
        request.push_back(0x04);
        request.insert(request.end(), addr, addr + 16);
    } else {
        Bytes name = {0x03, static_cast<std::uint8_t>(host.size())};
        name.insert(name.end(), host.begin(), host.end());
        request.insert(request.end(), name.begin(), name.end());
    }
    // The port is big-endian: 443 gives 0x01 0xBB.
    request.push_back(static_cast<std::uint8_t>(target_port >> 8));
    request.push_back(static_cast<std::uint8_t>(target_port & 0xFF));
    Bytes head, bound;
    // The head is version, reply, reserved, address type; the bound address then takes 16+2 bytes
    // for type 04, else 4+2.
    if (!send_all(fd.get(), request) || !recv_exact(fd.get(), head, 4) ||
        !recv_exact(fd.get(), bound, head[3] == 0x04 ? 18 : 6)) {
        return out;
    }
    out.stage = SocksOutcome::Stage::Replied;
    // The socket is kept only on reply 00; otherwise it is closed when out is returned.
    out.reply = head[1];
    if (out.reply == 0) {
        out.connection = std::move(fd);
    }
    return out;
}

// One byte at a time, so nothing after the line feed is taken and the echo that follows still
// reads its own bytes.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

// Reads back exactly text.size() bytes; an empty string means a failure or a time-out.
std::string echo(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    Bytes back;
    return recv_exact(fd, back, text.size()) ? std::string(back.begin(), back.end()) : "";
}

}  // namespace orvantix::stand_in::testing
