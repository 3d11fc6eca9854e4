// Probes of a path through a core's local SOCKS5 inbound: the SOCKS5 client, the HTTPS latency
// probe, the IPv6 capability check, the DNS clients of the tunnel's resolver, and the tunnel
// health check built on them (probes/health_check.h). Every operation blocks its caller, keeps no
// state and is bounded by time-outs per socket operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_event.h"
#include "net/socket.h"
#include "probes/builtin_settings.h"
#include "probes/health_check.h"

namespace orvantix::net_probe {

// ---- SOCKS5 client and HTTPS probe ----------------------------------------------------------

// Exactly `size` bytes; OsError "Соединение закрыто" when the peer closes first. Size 0 reads
// nothing.
std::string read_exact(net::Socket& sock, std::size_t size);

// A connection to `host`:`target_port` through the SOCKS5 inbound on 127.0.0.1:`port`, with user
// name and password authentication when `username` is not empty. `host` is an IPv4 or IPv6
// literal or a host name (sent in its IDNA form). The socket keeps `timeout` as its time-out per
// operation; the caller owns it. Refusals are OsError with the proxy's message; an unencodable
// name or credential is InvalidValueError. After the TCP connection every failure closes it.
net::Socket socks_connect(int port, const std::string& host, int target_port = 443,
                          const std::string& username = {}, const std::string& password = {},
                          double timeout = 4.0);

struct HttpsProbeOptions {
    double timeout = 6.0;
    bool alternate = false;  // the alternate check endpoint instead of the primary one
    // Replaces only the SOCKS5 target when given and not empty; the TLS name, Host header, path
    // and marker stay the endpoint's.
    std::optional<std::string> address = std::nullopt;
};

// One verified HTTPS exchange with a check endpoint through the inbound on `port`; returns the
// latency in milliseconds (at least 1). Fails with OsError "Проверочный сайт не ответил" (status
// not 200 or empty body), "Неверный ответ проверочного сайта" (marker missing), a socket, TLS or
// certificate OsError, HttpProtocolError, or InvalidValueError.
std::int64_t https_probe(int port, const std::string& username = {},
                         const std::string& password = {}, const HttpsProbeOptions& options = {});

// ---- IPv6 capability check ------------------------------------------------------------------

// True only when both check endpoints answer through the inbound at their resolvers' IPv6
// addresses. Both probes run at once and always to their end; a set `cancel` (looked at before
// and after each probe) answers false. Failures of the probes answer false; any other kind of
// failure passes up once both have ended.
bool ipv6_supported(int port, const std::string& username = {}, const std::string& password = {},
                    const CancelEvent* cancel = nullptr, double timeout = 5.0);

namespace detail {
using HttpsProbeFn = std::function<std::int64_t(int, const std::string&, const std::string&,
                                                const HttpsProbeOptions&)>;
// ipv6_supported over a given probe function.
bool ipv6_supported_with(const HttpsProbeFn& probe, int port, const std::string& username,
                         const std::string& password, const CancelEvent* cancel, double timeout);
}  // namespace detail

// ---- DNS ------------------------------------------------------------------------------------

// The query message: `id`, recursion desired, one question of `labels` (written as given),
// `qtype`, class IN; nothing else.
std::string build_query(std::uint16_t id, const std::vector<std::string>& labels,
                        std::uint16_t qtype);

// The offset just behind the name at `offset` of `reply` (a compression pointer is not
// followed). Throws OsError for a name that runs past the end, a cut pointer, a bad length byte
// or 128 length bytes without an end.
std::size_t skip_name(std::string_view reply, std::size_t offset);

// The addresses of the answer to query `id` of type `kind` (IPv4 texts for every kind but 28,
// IPv6 texts for 28), in answer order; empty for a name error. nullopt when the reply is
// truncated and came over UDP (ask again over TCP). Throws OsError for a malformed or refused
// reply.
std::optional<std::vector<std::string>> parse_reply(std::string_view reply, std::uint16_t id,
                                                    int kind, bool tcp);

// The addresses of `domain` from the resolver at `address`:`port` (IPv6 socket when `address`
// holds a colon), over UDP with one retry over TCP when the answer is truncated, or over TCP
// from the start. An empty or malformed name is InvalidValueError, everything else OsError.
std::vector<std::string> dns_lookup(
    const std::string& domain, int kind = 1,
    const std::string& address = std::string(probes::kTunnelResolver),
    int port = probes::kTunnelResolverPort, double timeout = 5.0, bool tcp = false);

// True when the resolver at `address`:`port` answers a query for a random name with a
// well-formed reply (a name error counts); every failure is OsError.
bool dns_probe(const std::string& address = std::string(probes::kTunnelResolver),
               int port = probes::kTunnelResolverPort, double timeout = 3.0);

}  // namespace orvantix::net_probe
