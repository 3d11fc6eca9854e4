/*
 * Sends DNS queries and reads their replies: dns_lookup resolves a name into a list of records,
 * and dns_probe checks that a resolver answers at all. A lookup checks the name and turns it into
 * labels, builds a query with a fresh random id, trades it with the server over UDP or over
 * length-prefixed TCP, and hands the reply to parse_reply. When parse_reply gives nothing, the
 * whole lookup is repeated over TCP. The probe reads only the reply's header.
 */
#include <sys/socket.h>

#include <cstdio>

#include "base/errors.h"
#include "base/random.h"
#include "net/idna.h"
#include "probes/builtin_settings.h"
#include "probes/dns_bytes.h"
#include "probes/net_probe.h"

namespace orvantix::net_probe {

namespace {

// A lookup reads at most 65535 bytes in one datagram; a probe needs only the header, so it reads
// at most 4096.
constexpr std::size_t kMaxLookupReply = 65535;
constexpr std::size_t kMaxProbeReply = 4096;
constexpr const char* kBadName = "Некорректное имя DNS";

// Two secure random bytes as the query id, so that a reply can be matched to its own query.
std::uint16_t random_id() {
    const std::string b = random::secure_bytes(2);
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[0]) << 8) |
                                      static_cast<unsigned char>(b[1]));
}

// Splits at every dot and keeps empty pieces: "a..b" gives a, an empty label and b, and "" gives
// one empty label, which query_labels then refuses.
std::vector<std::string> split_dots(std::string_view name) {
    std::vector<std::string> labels;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        labels.emplace_back(name.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return labels;
        }
        start = dot + 1;
    }
}

std::vector<std::string> query_labels(const std::string& domain) {
    // Trailing dots are dropped, so "example.com." and "example.com" ask for the same name; an
    // empty name, or one made only of dots, is refused.
    const std::size_t end = domain.find_last_not_of('.');
    if (end == std::string::npos) {
        throw InvalidValueError(kBadName);
    }
    const std::vector<std::string> labels =
        split_dots(net::idna_to_ascii(std::string_view(domain).substr(0, end + 1)));
    // 63 bytes is the most a DNS label can hold; empty labels come from leading or doubled dots.
    for (const std::string& label : labels) {
        if (label.empty() || label.size() > 63) {
            throw InvalidValueError(kBadName);
        }
    }
    return labels;
}

std::string exchange(const std::string& query, const std::string& address, int port, double timeout,
                     bool tcp) {
    if (tcp && query.size() > 0xFFFF) {
        throw InvalidValueError(kBadName);  // longer than its two-byte length can say
    }
    // Only an IPv6 literal contains a colon, so the colon picks the socket family.
    const int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    net::Socket sock(family, tcp ? SOCK_STREAM : SOCK_DGRAM);
    sock.set_timeout(timeout);
    sock.connect(address, port);
    if (!tcp) {
        sock.send_all(query);
        return sock.recv_some(kMaxLookupReply);
    }
    // Over TCP each message is preceded by its two-byte big-endian length; the reply's length is
    // read first, then exactly that many bytes.
    std::string framed;
    detail::put_u16(framed, static_cast<unsigned>(query.size()));
    sock.send_all(framed + query);
    const std::string length = read_exact(sock, 2);
    return read_exact(sock, detail::read_u16(length, 0));
}

}  // namespace

std::vector<std::string> dns_lookup(const std::string& domain, int kind, const std::string& address,
                                    int port, double timeout, bool tcp) {
    // The query type goes into a 16-bit field, so it must lie between 0 and 0xFFFF.
    if (kind < 0 || kind > 0xFFFF) {
        throw InvalidValueError("Некорректный тип запроса DNS");
    }
    const std::vector<std::string> labels = query_labels(domain);
    for (;;) {
        // Every round, the TCP retry included, gets a fresh id and a fresh query.
        const std::uint16_t id = random_id();
        const std::string query = build_query(id, labels, static_cast<std::uint16_t>(kind));
        // The socket is closed inside, before the reply is looked at.
        const std::string reply = exchange(query, address, port, timeout, tcp);
        if (auto addresses = parse_reply(reply, id, kind, tcp)) {
            return *addresses;
        }
        tcp = true;  // a truncated answer over UDP: the whole lookup once more over TCP
    }
}

bool dns_probe(const std::string& address, int port, double timeout) {
    const std::uint16_t id = random_id();
    const std::string nonce = random::secure_bytes(5);
    // A random label such as health-0a1b2c3d4e under example.com differs on each probe, so the
    // answer cannot be one cached from an earlier probe; the question is an A query (type 1).
    std::string label = "health-";
    for (const char c : nonce) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        label += hex;
    }
    std::vector<std::string> labels = split_dots(probes::kExampleDomain);
    labels.insert(labels.begin(), label);
    const std::string query = build_query(id, labels, 1);

    std::string reply;
    {
        net::Socket sock(AF_INET, SOCK_DGRAM);
        sock.set_timeout(timeout);
        sock.connect(address, port);
        sock.send_all(query);
        reply = sock.recv_some(kMaxProbeReply);
    }
    // Twelve bytes is the DNS header; nothing past it is examined.
    if (reply.size() < 12) {
        throw OsError("Неполный ответ DNS");
    }
    const std::uint16_t flags = detail::read_u16(reply, 2);
    // A reply is accepted with the same id, the response bit set, NOERROR or NXDOMAIN, and one
    // question echoed back. NXDOMAIN counts because the made-up name need not exist: any answer
    // shows that the resolver works.
    const unsigned rcode = flags & 0x000F;
    if (detail::read_u16(reply, 0) != id || (flags & 0x8000) == 0 || (rcode != 0 && rcode != 3) ||
        detail::read_u16(reply, 4) != 1) {
        throw OsError("DNS не смог обработать запрос");
    }
    return true;
}

}  // namespace orvantix::net_probe
