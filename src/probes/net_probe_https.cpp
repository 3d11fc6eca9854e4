/*
 * Measures the latency of one HTTPS request to a check endpoint through a local SOCKS5 inbound.
 * endpoint picks the host, the path and the marker the body must contain. socks_connect opens the
 * tunnelled connection, and remaining splits one time budget among the TLS steps.
 */
#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "base/errors.h"
#include "net/http_response.h"
#include "net/tls_stream.h"
#include "probes/builtin_settings.h"
#include "probes/net_probe.h"

namespace orvantix::net_probe {

namespace {

struct Endpoint {
    std::string host;  // also the TLS name and the Host header
    std::string path;
    std::string marker;
};

Endpoint endpoint(bool alternate) {
    if (alternate) {
        return {std::string(probes::kAlternateResolverV4),
                "/resolve?name=" + std::string(probes::kExampleDomain) + "&type=A", "\"Status\""};
    }
    return {std::string(probes::kPrimaryResolverV4), "/cdn-cgi/trace", "ip="};
}

constexpr double kMinTimeout = 0.1;
constexpr std::size_t kMaxBody = 8192;
constexpr int kHttpsPort = 443;

// What is left of `budget` after the time since `start`, never below the floor.
double remaining(double budget, SteadyClock::time_point start) {
    const double spent = std::chrono::duration<double>(SteadyClock::now() - start).count();
    // With a budget of 6.0 and 6.3 s spent, this gives the 0.1 floor instead of a negative
    // time-out.
    return std::max(kMinTimeout, budget - spent);
}

}  // namespace

std::int64_t https_probe(int port, const std::string& username, const std::string& password,
                         const HttpsProbeOptions& options) {
    const Endpoint ep = endpoint(options.alternate);
    const auto start = SteadyClock::now();
    const std::string& target =
        options.address && !options.address->empty() ? *options.address : ep.host;
    // The SOCKS5 connection gets the whole timeout; only the later TLS steps are cut down to what
    // remains.
    net::Socket sock = socks_connect(port, target, kHttpsPort, username, password, options.timeout);

    // A context of its own for every probe, made inside the measured time; the parsed bundle
    // behind it is shared.
    const net::TlsClientContext context(probes::ca_bundle_path());
    net::TlsStream tls(std::move(sock), context, ep.host);
    // Recomputed before the handshake and again before the request, so time spent connecting
    // shortens both.
    tls.set_timeout(remaining(options.timeout, start));
    tls.handshake();
    tls.set_timeout(remaining(options.timeout, start));
    tls.write_all("GET " + ep.path + " HTTP/1.1\r\nHost: " + ep.host +
                  "\r\nConnection: close\r\n\r\n");

    net::HttpResponseReader response(tls);
    response.read_head();
    const std::string body = response.read_body(kMaxBody);
    if (response.status() != 200 || body.empty()) {
        throw OsError("Проверочный сайт не ответил");
    }
    // The marker is looked for as raw bytes anywhere in the body.
    if (::memmem(body.data(), body.size(), ep.marker.data(), ep.marker.size()) == nullptr) {
        throw OsError("Неверный ответ проверочного сайта");
    }
    tls.close();
    // Measured from before the SOCKS5 connection, so it covers connect, handshake, request and
    // response; close has already run.
    return latency_ms(start);
}

}  // namespace orvantix::net_probe
