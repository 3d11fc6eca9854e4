/*
 * Serves SOCKS5 on a loopback listener: serve accepts connections and runs session for each one on
 * a detached thread. session reads the greeting, an optional user name and password, and one
 * CONNECT request, then asks the plan for a Route. Depending on the route, it either answers with
 * the route's own code, connects through the test's target map (reach), or repeats the request to
 * the next core on loopback (hop). After a success reply, relay copies bytes both ways until both
 * directions have ended. Every descriptor is held by a Socket, so each return path of a session
 * closes what it opened.
 */
#include "socks_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvantix::stand_in {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Limit for every read and write during the handshake. relay clears it, so a quiet tunnel is not
// cut off.
constexpr int kHandshakeSeconds = 10;

// Owns one descriptor.
class Socket {
  public:
    // Takes ownership of `fd`; -1 means empty, and the destructor closes only non-negative
    // descriptors.
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Move assignment swaps, so the descriptor `*this` held passes to `other` and is closed when
    // that temporary dies. `up = Socket(fd)` therefore closes any earlier connection held in `up`.
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Sets both receive and send timeouts; zero seconds turns them off, which relay relies on.
// setsockopt failures are ignored.
void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loops until `size` bytes have arrived, retrying on EINTR. An error, a timeout, or the peer
// closing early (recv returning 0) gives false. A size of zero returns true without reading.
bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Resizes `out` first, so after success the caller can index it, e.g. head[1] once two bytes are
// in.
bool read_bytes(int fd, Bytes& out, std::size_t size) {
    out.resize(size);
    return read_exact(fd, out.data(), size);
}

// MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const Bytes& data) {
    return write_all(fd, data.data(), data.size());
}

// A connected socket to a loopback endpoint, or -1.
int connect_to(const Endpoint& e) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // Any family other than AF_INET is treated as IPv6, and all 16 address bytes are copied.
    if (e.address.family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<std::uint16_t>(e.port));
        std::memcpy(&sin->sin_addr, e.address.bytes.data(), 4);
        len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<std::uint16_t>(e.port));
        std::memcpy(&sin6->sin6_addr, e.address.bytes.data(), 16);
        len = sizeof *sin6;
    }
    // SOCK_CLOEXEC keeps the descriptor out of any program this process executes.
    const int fd = ::socket(e.address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // The handshake timeouts also bound every read and write of the SOCKS exchange in hop.
    set_timeouts(fd, kHandshakeSeconds);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies both ways until both sides have finished; an end of input is passed on as a
// half-close.
void relay(int a, int b) {
    // Clears the handshake timeouts, since the tunnel may stay silent for any length of time.
    set_timeouts(a, 0);
    set_timeouts(b, 0);
    std::array<bool, 2> open = {true, true};
    std::array<std::uint8_t, 16384> buf;
    // A side whose input has ended is polled with no events, but the loop keeps serving the other
    // side until it ends too.
    while (open[0] || open[1]) {
        pollfd fds[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                         {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
        // A timeout of -1 makes poll wait with no limit.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || fds[i].revents == 0) {
                continue;
            }
            const int from = i == 0 ? a : b;
            const int to = i == 0 ? b : a;
            // One recv of at most 16384 bytes per ready side per round. Any error or failed write
            // ends the whole relay, and session then closes both sockets.
            const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return;
            }
            if (n == 0) {
                ::shutdown(to, SHUT_WR);
                open[i] = false;
                continue;
            }
            if (!write_all(to, buf.data(), static_cast<std::size_t>(n))) {
                return;
            }
        }
    }
}

// The outbound of a server or of "direct": through the test's map to a loopback endpoint.
std::uint8_t reach(const Route& route, const Target& target, const Behaviour& b, Socket& up) {
    // The checks run in a fixed order. A dead server gives kRefused; then an IPv6 target with
    // refuse_ipv6 gives kHostUnreachable; then a target missing from the map gives
    // kGeneralFailure; a failed connect also gives kRefused. A host name never counts as IPv6
    // here, because only a parsed literal's family is tested.
    if (!route.server.empty() && b.dead_servers.contains(normalise_host(route.server))) {
        return reply::kRefused;
    }
    const auto ip = parse_ip(target.host);
    if (ip && ip->family == AF_INET6 && b.refuse_ipv6) {
        return reply::kHostUnreachable;
    }
    // An empty route.server looks up only the entries meant for every server, as direct does.
    const auto endpoint = b.targets.find(route.server, target.host, target.port);
    if (!endpoint) {
        return reply::kGeneralFailure;
    }
    up = Socket(connect_to(*endpoint));
    return up.fd() < 0 ? reply::kRefused : reply::kSucceeded;
}

// The sing-box "socks" outbound: a SOCKS5 client exchange with the next core on loopback, which
// is asked for the same target (`request` holds its address type, address and port).
std::uint8_t hop(const Route& route, const Bytes& request, Socket& up) {
    up = Socket(connect_to(Endpoint{*parse_ip("127.0.0.1"), route.hop_port}));
    if (up.fd() < 0) {
        return reply::kRefused;
    }
    // Offers exactly one method: 0x00 (no authentication) when the user name is empty, else 0x02
    // (user name and password). The reply must choose that same method, or the hop fails.
    const std::uint8_t method = route.hop_username.empty() ? 0x00 : 0x02;
    Bytes answer;
    if (!write_all(up.fd(), {0x05, 0x01, method}) || !read_bytes(up.fd(), answer, 2) ||
        answer != Bytes{0x05, method}) {
        return reply::kGeneralFailure;
    }
    if (method == 0x02) {
        // RFC 1929 sub-negotiation: version 1, then for each of the user name and the password a
        // length byte followed by its bytes. Success is exactly 0x01 0x00.
        Bytes auth = {0x01, static_cast<std::uint8_t>(route.hop_username.size())};
        auth.insert(auth.end(), route.hop_username.begin(), route.hop_username.end());
        auth.push_back(static_cast<std::uint8_t>(route.hop_password.size()));
        auth.insert(auth.end(), route.hop_password.begin(), route.hop_password.end());
        if (!write_all(up.fd(), auth) || !read_bytes(up.fd(), answer, 2) ||
            answer != Bytes{0x01, 0x00}) {
            return reply::kGeneralFailure;
        }
    }
    // CONNECT (command 1, reserved 0), followed by the client's own address type, address and
    // port, unchanged.
    Bytes connect = {0x05, 0x01, 0x00};
    connect.insert(connect.end(), request.begin(), request.end());
    Bytes head, rest;
    if (!write_all(up.fd(), connect) || !read_bytes(up.fd(), head, 4) || head[0] != 0x05) {
        return reply::kGeneralFailure;
    }
    // A failure code from the next core is passed back to the client as it is.
    if (head[1] != reply::kSucceeded) {
        return head[1];
    }
    // The bound address in the reply is skipped: 4 bytes for IPv4, 16 for IPv6, or a length byte
    // and that many bytes for a name, then 2 port bytes. E.g. type 0x03 with length 9 reads 11
    // more bytes.
    std::size_t length = head[3] == 0x01 ? 4 : head[3] == 0x04 ? 16 : 0;
    if (head[3] == 0x03) {
        if (!read_bytes(up.fd(), rest, 1)) {
            return reply::kGeneralFailure;
        }
        length = rest[0];
    }
    return read_bytes(up.fd(), rest, length + 2) ? reply::kSucceeded : reply::kGeneralFailure;
}

void send_reply(int fd, std::uint8_t code) {
    write_all(fd, {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
}

void session(int fd, const Listener& listener, const Plan& plan, const Behaviour& b) {
    // Takes ownership of `fd` at once, so every return below closes the client.
    Socket client(fd);
    set_timeouts(fd, kHandshakeSeconds);
    Bytes head, methods;
    // Greeting: version 5 and a count, then that many method bytes. A count of 0 reads nothing,
    // and the method search below then fails.
    if (!read_bytes(fd, head, 2) || head[0] != 0x05 || !read_bytes(fd, methods, head[1])) {
        return;
    }
    // The listener accepts exactly one method. If the client did not offer it, 0xFF tells the
    // client that no method is acceptable.
    const std::uint8_t wanted = listener.password_auth ? 0x02 : 0x00;
    if (std::find(methods.begin(), methods.end(), wanted) == methods.end()) {
        write_all(fd, {0x05, 0xFF});
        return;
    }
    write_all(fd, {0x05, wanted});
    if (listener.password_auth) {
        Bytes ver, len, user, pass;
        // `len` is reused for both lengths; each read resizes it, so len[0] is always the byte
        // just read.
        if (!read_bytes(fd, ver, 1) || !read_bytes(fd, len, 1) || !read_bytes(fd, user, len[0]) ||
            !read_bytes(fd, len, 1) || !read_bytes(fd, pass, len[0])) {
            return;
        }
        // A wrong version, user name or password gets status 1 and ends the session.
        const bool ok = ver[0] == 0x01 &&
                        std::string(user.begin(), user.end()) == listener.username &&
                        std::string(pass.begin(), pass.end()) == listener.password;
        write_all(fd, {0x01, static_cast<std::uint8_t>(ok ? 0x00 : 0x01)});
        if (!ok) {
            return;
        }
    }
    Bytes request, address, port;
    // Request header: version, command, a reserved byte, and the address type.
    if (!read_bytes(fd, request, 4) || request[0] != 0x05) {
        return;
    }
    const std::uint8_t atyp = request[3];
    Target target;
    if (atyp == 0x01 || atyp == 0x04) {
        if (!read_bytes(fd, address, atyp == 0x01 ? 4 : 16)) {
            return;
        }
        IpAddress ip{atyp == 0x01 ? AF_INET : AF_INET6, {}};
        std::copy(address.begin(), address.end(), ip.bytes.begin());
        target.host = ip_text(ip);
    } else if (atyp == 0x03) {
        Bytes len;
        if (!read_bytes(fd, len, 1) || !read_bytes(fd, address, len[0])) {
            return;
        }
        target.host = std::string(address.begin(), address.end());
        // The length byte is put back in front of the name so that raw_target holds the wire form,
        // which hop forwards.
        address.insert(address.begin(), len[0]);
    } else {
        send_reply(fd, reply::kAddressTypeNotSupported);
        return;
    }
    if (!read_bytes(fd, port, 2)) {
        return;
    }
    // The port is big-endian: bytes 0x01 0xBB give 443.
    target.port = port[0] << 8 | port[1];
    // The command is checked only after the whole request has been read, so the reply follows a
    // fully consumed request. Only CONNECT (1) is served.
    if (request[1] != 0x01) {
        send_reply(fd, reply::kCommandNotSupported);
        return;
    }
    Bytes raw_target = {atyp};
    raw_target.insert(raw_target.end(), address.begin(), address.end());
    raw_target.insert(raw_target.end(), port.begin(), port.end());

    // For any action other than Reach or Hop, the route's own code is the reply and nothing is
    // connected.
    const Route route = plan.route(listener.tag, target);
    Socket up;
    std::uint8_t code = route.code;
    if (route.action == Route::Action::Reach) {
        code = reach(route, target, b, up);
    } else if (route.action == Route::Action::Hop) {
        code = hop(route, raw_target, up);
    }
    send_reply(fd, code);
    // Only a success opens the relay. On any other code the session returns and closes the client.
    if (code == reply::kSucceeded) {
        relay(fd, up.fd());
    }
}

}  // namespace

// Binds only 127.0.0.1. SO_REUSEADDR lets a restarted core bind a port still held by recently
// closed connections. The backlog is 64.
int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 64) != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                 std::strerror(err));
    }
    return fd;
}

// accept4 errors other than EINTR, such as running out of descriptors, wait 10 ms before retrying
// so the loop does not spin. Each client runs on a detached thread that holds references to the
// three arguments.
void serve(int fd, const Listener& listener, const Plan& plan, const Behaviour& behaviour) {
    for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno != EINTR) {
                ::usleep(10000);
            }
            continue;
        }
        std::thread([client, &listener, &plan, &behaviour] {
            session(client, listener, plan, behaviour);
        }).detach();
    }
}

}  // namespace orvantix::stand_in
