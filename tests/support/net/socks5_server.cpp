/*
 * Serves each accepted loopback connection through one SOCKS5 exchange on its TcpListener thread:
 * method offer, optional user name and password check, a request with an IPv4, name or IPv6
 * address, then either a reply code or a relay to a mapped local address. Each connection takes an
 * index into connections_ at start, and each stage records what it read through update, which
 * notifies changed_ so wait_for_ended can count ended entries. Scripts are copied once per
 * connection, so a change affects only later connections. reply decides after each stage whether
 * serve goes on.
 */
#include "support/net/socks5_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/ip_address.h"

namespace orvantix::testing {

namespace {

// Reads until the peer closes; true when it closed (a reset counts: a client that closes with
// unread bytes resets the connection), false when the server stopped.
bool drain_until_closed(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r == 0 || (r < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (r < 0) {
            return false;
        }
    }
}

std::string canonical_host(const std::string& host) {
    // Lets map and refuse key IP literals by the same text ipv4_text and ipv6_text give serve, so
    // any spelling of one IPv6 address matches; names are kept as given and match only exactly.
    if (const auto ip = net::parse_ip_literal(host)) {
        return ip->family == AF_INET ? net::ipv4_text(ip->bytes.data())
                                     : net::ipv6_text(ip->bytes.data());
    }
    return host;
}

std::string reply_with_code(std::uint8_t code, int bound_port) {
    // The SOCKS5 reply is version 5, the code, a reserved zero, address type 1, a fixed four-byte
    // address, then the port high byte first; port 1080 gives 0x04, 0x38.
    std::string r{'\x05', static_cast<char>(code), '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01'};
    r += static_cast<char>((bound_port >> 8) & 0xFF);
    r += static_cast<char>(bound_port & 0xFF);
    return r;
}

int connect_upstream(const std::string& host, int port) {
    // Only IP literals are dialled; a name as to_host gives -1, which serve answers with code 05.
    const auto ip = net::parse_ip_literal(host);
    if (!ip) {
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (ip->family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&sa->sin_addr, ip->bytes.data(), 4);
        len = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&sa->sin6_addr, ip->bytes.data(), 16);
        len = sizeof *sa;
    }
    const int fd = ::socket(ip->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Relays both ways until one side closes; true when the client closed first.
bool splice(int client, int upstream) {
    char buf[16384];
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
            // A zero read or an error on side i ends the relay; i == 0 is the client side, so the
            // result is true.
            if (r <= 0) {
                return i == 0;
            }
            // The write goes to the other side, so when upstream data (i == 1) cannot reach the
            // client, the client is the one gone.
            if (!write_fully(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(r)))) {
                return i == 1;
            }
        }
    }
}

}  // namespace

Socks5Server::Socks5Server(std::optional<Credentials> credentials)
    : credentials_(std::move(credentials)) {
    listener_ = std::make_unique<TcpListener>("127.0.0.1", 0, [this](int fd) { serve(fd); });
}

Socks5Server::~Socks5Server() {
    // Stopped in the body so every serve thread is joined while mutex_, connections_ and the maps
    // still exist.
    listener_->stop();
}

void Socks5Server::map(const std::string& host, int port, const std::string& to_host, int to_port) {
    std::lock_guard lock(mutex_);
    targets_[{canonical_host(host), port}] = Target{to_host, to_port, 0};
}

void Socks5Server::refuse(const std::string& host, int port, std::uint8_t code) {
    std::lock_guard lock(mutex_);
    targets_[{canonical_host(host), port}] = Target{{}, 0, code};
}

void Socks5Server::script_greeting_reply(std::string raw, After after) {
    std::lock_guard lock(mutex_);
    greeting_ = Script{std::move(raw), after};
}

void Socks5Server::script_auth_reply(std::string raw, After after) {
    std::lock_guard lock(mutex_);
    auth_ = Script{std::move(raw), after};
}

void Socks5Server::script_connect_reply(std::string raw, After after) {
    std::lock_guard lock(mutex_);
    connect_ = Script{std::move(raw), after};
}

void Socks5Server::set_reply_delay(double seconds) {
    std::lock_guard lock(mutex_);
    delay_ = seconds;
}

std::vector<Socks5Connection> Socks5Server::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool Socks5Server::wait_for_ended(std::size_t count, double timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
        std::size_t ended = 0;
        for (const auto& c : connections_) {
            ended += c.ended ? 1 : 0;
        }
        return ended >= count;
    });
}

// Entries are addressed by index, not by reference, because another connection's emplace_back may
// reallocate connections_.
void Socks5Server::update(std::size_t index, const std::function<void(Socks5Connection&)>& change) {
    {
        std::lock_guard lock(mutex_);
        change(connections_[index]);
    }
    changed_.notify_all();
}

void Socks5Server::finish(std::size_t index, bool client_closed) {
    update(index, [&](Socks5Connection& c) {
        c.ended = true;
        c.client_closed = client_closed;
    });
}

bool Socks5Server::reply(int fd, std::size_t index, const std::string& normal,
                         const Script& script) {
    double delay;
    {
        std::lock_guard lock(mutex_);
        delay = delay_;
    }
    if (delay > 0 && !listener_->pause(delay)) {
        finish(index, false);
        return false;
    }
    if (!script.raw) {
        if (write_fully(fd, normal)) {
            return true;
        }
        finish(index, true);
        return false;
    }
    // An empty script writes nothing, which is the no-reply case; the write's result is ignored
    // because the connection ends here either way.
    write_fully(fd, *script.raw);
    finish(index, script.after == After::close ? false : drain_until_closed(fd));
    return false;
}

void Socks5Server::serve(int fd) {
    std::size_t index;
    Script greeting, auth, connect;
    {
        std::lock_guard lock(mutex_);
        // The index is taken and the blank entry appended under one lock, so concurrent
        // connections get distinct indexes.
        index = connections_.size();
        connections_.emplace_back();
        greeting = greeting_;
        auth = auth_;
        connect = connect_;
    }
    std::string in;
    // The greeting is a version byte and a method count n, then n method bytes; 05 02 00 02 reads
    // two more bytes.
    if (!read_fully(fd, 2, in) || !read_fully(fd, static_cast<unsigned char>(in[1]), in)) {
        finish(index, true);
        return;
    }
    update(index, [&](Socks5Connection& c) { c.greeting = in; });
    const char wanted = credentials_ ? '\x02' : '\x00';
    // Only the method bytes from offset 2 are searched; the reply carries the wanted method or
    // 0xFF.
    const bool offered = in.find(wanted, 2) != std::string::npos;
    if (!reply(fd, index, std::string{'\x05', offered ? wanted : '\xff'}, greeting)) {
        return;
    }
    if (!offered) {
        finish(index, drain_until_closed(fd));
        return;
    }

    if (credentials_) {
        std::string sub;
        if (!read_fully(fd, 2, sub) || !read_fully(fd, static_cast<unsigned char>(sub[1]), sub) ||
            !read_fully(fd, 1, sub) ||
            !read_fully(fd, static_cast<unsigned char>(sub.back()), sub)) {
            // read_fully appends nothing on a failed read, so the recorded auth holds only the
            // parts read whole.
            update(index, [&](Socks5Connection& c) { c.auth = sub; });
            finish(index, true);
            return;
        }
        update(index, [&](Socks5Connection& c) { c.auth = sub; });
        // The layout is version, user name length, user name, password length, password: user ab
        // and password xyz arrive as 01 02 a b 03 x y z, so substr(2, 2) is ab and substr(5) is
        // xyz.
        const std::size_t ulen = static_cast<unsigned char>(sub[1]);
        const bool ok = sub.substr(2, ulen) == credentials_->username &&
                        sub.substr(3 + ulen) == credentials_->password;
        if (!reply(fd, index, std::string{'\x01', ok ? '\x00' : '\x01'}, auth)) {
            return;
        }
        if (!ok) {
            finish(index, drain_until_closed(fd));
            return;
        }
    }

    std::string req;
    if (!read_fully(fd, 4, req)) {
        finish(index, true);
        return;
    }
    const int atyp = static_cast<unsigned char>(req[3]);
    std::string host;
    bool complete = false;
    // Type 1 needs 4 address bytes plus 2 port bytes, type 4 needs 16 plus 2, and type 3 a length
    // byte, the name, then 2; any other type or a short read leaves complete false and the port 0.
    if (atyp == 1 && read_fully(fd, 6, req)) {
        host = net::ipv4_text(reinterpret_cast<const std::uint8_t*>(req.data() + 4));
        complete = true;
    } else if (atyp == 4 && read_fully(fd, 18, req)) {
        host = net::ipv6_text(reinterpret_cast<const std::uint8_t*>(req.data() + 4));
        complete = true;
    } else if (atyp == 3 && read_fully(fd, 1, req) &&
               read_fully(fd, static_cast<unsigned char>(req[4]) + 2u, req)) {
        host = req.substr(5, static_cast<unsigned char>(req[4]));
        complete = true;
    }
    // The port is the last two bytes, high first: 0x01, 0xBB give 443.
    const int port = complete ? (static_cast<unsigned char>(req[req.size() - 2]) << 8) |
                                    static_cast<unsigned char>(req.back())
                              : 0;
    update(index, [&](Socks5Connection& c) {
        c.request = req;
        c.atyp = atyp;
        c.host = host;
        c.port = port;
    });
    if (!complete) {
        finish(index, true);
        return;
    }

    std::optional<Target> target;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = targets_.find({host, port}); it != targets_.end()) {
            target = it->second;
        }
    }
    // A scripted CONNECT reply takes precedence over the map, even for mapped targets, and reply
    // then finishes the connection.
    if (connect.raw) {
        reply(fd, index, {}, connect);
        return;
    }
    std::uint8_t code = 0x02;  // not allowed: never forwarded anywhere
    int upstream = -1;
    if (target && target->refusal != 0) {
        code = target->refusal;
    } else if (target) {
        upstream = connect_upstream(target->to_host, target->to_port);
        code = upstream >= 0 ? 0x00 : 0x05;
    }
    if (!reply(fd, index, reply_with_code(code, port), connect)) {
        // Closed here because no relay will take the upstream socket.
        if (upstream >= 0) {
            ::close(upstream);
        }
        return;
    }
    if (upstream < 0) {
        finish(index, drain_until_closed(fd));
        return;
    }
    const bool client_closed = splice(fd, upstream);
    ::close(upstream);
    finish(index, client_closed);
}

}  // namespace orvantix::testing
