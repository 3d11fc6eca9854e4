/*
 * Implements the scripted DNS server: a UDP thread and a TCP listener on one port both pass each
 * message to answer, which records the parsed question and runs the current responder. dns_reply
 * rebuilds a reply from the raw query. The destructor wakes the UDP loop through an eventfd before
 * joining it and stopping TCP.
 */
#include "support/net/dns_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orvantix::testing {

namespace {

// Writes big-endian, as the DNS wire format needs: 0x8180 appends 0x81 then 0x80.
void put_u16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

unsigned get_u16(std::string_view s, std::size_t at) {
    return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

// The question of a query as the client wrote it; `end` is set behind QTYPE and QCLASS.
DnsQuery parse_query(const std::string& message, bool tcp, std::size_t* end) {
    DnsQuery q;
    q.raw = message;
    q.tcp = tcp;
    *end = message.size();
    if (message.size() < 12) {
        return q;
    }
    q.id = static_cast<std::uint16_t>(get_u16(message, 0));
    std::size_t at = 12;
    // Walks the length-prefixed labels up to the zero byte: for bytes 1 'a' 1 'b' 0 the name
    // becomes "a.b" and at stops on the zero.
    while (at < message.size() && message[at] != 0) {
        const std::size_t len = static_cast<unsigned char>(message[at]);
        if (!q.name.empty()) {
            q.name += '.';
        }
        q.name += message.substr(at + 1, len);
        at += len + 1;
    }
    // The zero byte, QTYPE and QCLASS need five bytes from at; a shorter question keeps qtype 0
    // and end at the message size.
    if (at + 5 <= message.size()) {
        q.qtype = static_cast<std::uint16_t>(get_u16(message, at + 1));
        *end = at + 5;
    }
    return q;
}

}  // namespace

DnsRecord a_record(std::string_view ipv4) {
    unsigned char b[4];
    if (inet_pton(AF_INET, std::string(ipv4).c_str(), b) != 1) {
        throw std::runtime_error("bad IPv4 address");
    }
    return DnsRecord{1, std::string(reinterpret_cast<char*>(b), 4)};
}

DnsRecord aaaa_record(std::string_view ipv6) {
    unsigned char b[16];
    if (inet_pton(AF_INET6, std::string(ipv6).c_str(), b) != 1) {
        throw std::runtime_error("bad IPv6 address");
    }
    return DnsRecord{28, std::string(reinterpret_cast<char*>(b), 16)};
}

std::string dns_reply(const DnsQuery& query, const std::vector<DnsRecord>& answers, unsigned rcode,
                      std::uint16_t extra_flags) {
    std::size_t end = 0;
    // Parsed again only for end, so the question copied below stops after QCLASS and leaves out
    // any later sections of the query.
    parse_query(query.raw, query.tcp, &end);
    std::string out;
    put_u16(out, query.id);
    // QR (0x8000) and RD (0x0100) are always set and rcode is kept to four bits: rcode 3 with no
    // extra flags gives 0x8103.
    put_u16(out, 0x8000u | 0x0100u | extra_flags | (rcode & 0xF));
    put_u16(out, 1);
    put_u16(out, static_cast<unsigned>(answers.size()));
    put_u16(out, 0);
    put_u16(out, 0);
    out += query.raw.substr(12, end - 12);
    for (const DnsRecord& r : answers) {
        out += r.owner;
        put_u16(out, r.type);
        put_u16(out, r.klass);
        out += std::string("\x00\x00\x00\x3c", 4);  // TTL 60
        put_u16(out, static_cast<unsigned>(r.rdata.size()));
        out += r.rdata;
    }
    return out;
}

DnsServer::DnsServer(const std::string& address, int port) {
    responder_ = [](const DnsQuery& q) { return std::vector<std::string>{dns_reply(q)}; };
    // UDP first on a free port, then TCP on the same one.
    for (int attempt = 0;; ++attempt) {
        udp_fd_ = bind_socket(address, port, SOCK_DGRAM, &port_);
        try {
            tcp_ = std::make_unique<TcpListener>(address, port_, [this](int fd) { serve_tcp(fd); });
            break;
        } catch (const std::exception&) {
            ::close(udp_fd_);
            if (port != 0 || attempt == 20) {
                throw;
            }
        }
    }
    // Passed to wait_readable beside the UDP socket; the destructor writes to it to end udp_loop.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    udp_thread_ = std::thread([this] { udp_loop(); });
}

DnsServer::~DnsServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    // Joined before the UDP socket is closed, so the loop never reads a closed descriptor.
    udp_thread_.join();
    tcp_->stop();
    ::close(udp_fd_);
    ::close(wake_fd_);
}

void DnsServer::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void DnsServer::set_raw_tcp(bool raw) {
    std::lock_guard lock(mutex_);
    raw_tcp_ = raw;
}

std::vector<DnsQuery> DnsServer::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::vector<std::string> DnsServer::answer(const std::string& message, bool tcp) {
    std::size_t end = 0;
    const DnsQuery q = parse_query(message, tcp, &end);
    // The responder is copied under the lock and run outside it, so a slow or silent responder
    // does not hold up set_responder or other queries.
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        queries_.push_back(q);
        responder = responder_;
    }
    return responder(q);
}

void DnsServer::udp_loop() {
    std::string buf(65536, '\0');
    while (wait_readable(udp_fd_, wake_fd_)) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(udp_fd_, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            continue;
        }
        for (const std::string& reply : answer(buf.substr(0, static_cast<std::size_t>(n)), false)) {
            ::sendto(udp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     from_len);
        }
    }
}

void DnsServer::serve_tcp(int fd) {
    // One query per connection, then the server closes it (unless it stays silent).
    std::string length;
    std::string message;
    // A TCP message is a two-byte big-endian length followed by that many bytes.
    if (!read_fully(fd, 2, length) || !read_fully(fd, get_u16(length, 0), message)) {
        return;
    }
    bool raw;
    {
        std::lock_guard lock(mutex_);
        raw = raw_tcp_;
    }
    const std::vector<std::string> replies = answer(message, true);
    if (replies.empty()) {
        // Silence: hold the connection until the client gives up.
        char buf[512];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        return;
    }
    for (const std::string& reply : replies) {
        std::string framed;
        if (!raw) {
            put_u16(framed, static_cast<unsigned>(reply.size()));
        }
        // Several replies go out in order on the same connection; a failed write drops the rest.
        if (!write_fully(fd, framed + reply)) {
            return;
        }
    }
}

}  // namespace orvantix::testing
