/*
 * Runs the tunnel health checks. routed_https_attempt resolves a check host through the engine's
 * probe resolver, connects through the route port's SOCKS5 inbound and makes an HTTPS request,
 * while a Budget sets each step's time-out and turns a spent deadline or a set cancel event into
 * exceptions. routed_https_probe_report tries each connectivity-check host in turn and records
 * failed attempts by kind name until one succeeds. check_health maps that result, or the direct
 * probes and the DNS probe, to a Health value.
 */
#include "probes/health_check.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/errors.h"
#include "net/http_response.h"
#include "net/net_errors.h"
#include "net/tls_stream.h"
#include "probes/builtin_settings.h"
#include "probes/net_probe.h"

namespace orvantix::net_probe {

namespace {

constexpr int kHttpsPort = 443;
constexpr std::size_t kMaxBody = 1024;
constexpr double kDirectTimeout = 6.0;
constexpr double kDnsProbeTimeout = 5.0;
constexpr const char* kCheckCancelled = "Проверка отменена";

using Clock = SteadyClock;

std::int64_t span_ms(Clock::time_point from, Clock::time_point to) {
    return round_half_even(std::chrono::duration<double, std::milli>(to - from).count());
}

// The seconds left of one attempt's budget; the deadline is looked at before the cancel event.
class Budget {
  public:
    // The deadline is fixed once from `start`, so every remaining() call draws on one budget: with
    // a timeout of 6.0 and 4.2 s already spent, the next step gets 1.8 s.
    Budget(Clock::time_point start, double timeout, const CancelEvent* cancel)
        : deadline_(start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(timeout))),
          cancel_(cancel) {}

    double remaining() const {
        const double left = std::chrono::duration<double>(deadline_ - Clock::now()).count();
        if (left <= 0) {
            throw TimeoutError("Проверка превысила время ожидания");
        }
        if (cancel_ != nullptr && cancel_->is_set()) {
            throw InterruptedError(kCheckCancelled);
        }
        return left;
    }

  private:
    Clock::time_point deadline_;
    const CancelEvent* cancel_;
};

template <typename Kind>
bool is_kind(const std::exception& e) {
    return dynamic_cast<const Kind*>(&e) != nullptr;
}

// The name of a failure's kind for the report, the most specific kind first.
const char* kind_name(const std::exception& e) {
    using Test = bool (*)(const std::exception&);
    // The first matching test wins, so an entry must come before any kind it derives from; a kind
    // listed after its base would be reported under the base's name.
    static constexpr std::pair<Test, const char*> kKinds[] = {
        {is_kind<net::RemoteDisconnected>, "RemoteDisconnected"},
        {is_kind<ConnectionRefusedError>, "ConnectionRefusedError"},
        {is_kind<ConnectionResetError>, "ConnectionResetError"},
        {is_kind<net::ConnectionAbortedError>, "ConnectionAbortedError"},
        {is_kind<net::BrokenPipeError>, "BrokenPipeError"},
        {is_kind<ConnectionError>, "ConnectionError"},
        {is_kind<TimeoutError>, "TimeoutError"},
        {is_kind<CertificateError>, "CertificateError"},
        {is_kind<net::TlsError>, "TlsError"},
        {is_kind<OsError>, "OsError"},
        {is_kind<InvalidValueError>, "InvalidValueError"},
        {is_kind<HttpProtocolError>, "HttpProtocolError"},
    };
    for (const auto& [test, name] : kKinds) {
        if (test(e)) {
            return name;
        }
    }
    return "Error";
}

}  // namespace

namespace detail {

json::Json routed_https_attempt(probes::TunnelView& engine, const std::string& host,
                                const std::string& path, double timeout,
                                const CancelEvent* cancel) {
    const auto start = Clock::now();
    const Budget budget(start, timeout, cancel);

    // Kind 1 asks for A records only, and only the first address is dialled.
    const std::vector<std::string> addresses = dns_lookup(
        host, 1, engine.probe_dns_address(), engine.probe_dns_port(), budget.remaining());
    if (addresses.empty()) {
        throw OsError("DNS не вернул IPv4 адрес");
    }
    // These four timestamps split the attempt into DNS, TCP, TLS and HTTP spans, each rounded
    // separately by span_ms.
    const auto resolved = Clock::now();

    net::Socket sock = socks_connect(engine.route_port(), addresses.front(), kHttpsPort,
                                     engine.username(), engine.password(), budget.remaining());
    const auto connected = Clock::now();

    // The socket, and later the stream, take the seconds left at that moment, so a slow step
    // shortens the time-outs of the steps after it.
    sock.set_timeout(budget.remaining());
    // Made anew for every attempt, inside the measured handshake span.
    const net::TlsClientContext context(probes::ca_bundle_path());
    net::TlsStream tls(std::move(sock), context, host);
    tls.handshake();
    const auto handshaken = Clock::now();

    tls.set_timeout(budget.remaining());
    tls.write_all("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    net::HttpResponseReader response(tls);
    response.read_head();
    const std::string body = response.read_body(kMaxBody);
    // A response that came in complete only after the deadline still fails here.
    budget.remaining();
    if (response.status() != 204 || !body.empty()) {
        throw OsError("Неверный ответ проверочного сайта");
    }
    // Taken before close, so closing the stream is not part of the measured latency.
    const auto finished = Clock::now();
    tls.close();

    json::Json record = json::Json::object();
    record["ms"] = latency_ms(start, finished);
    record["target"] = host;
    record["dns_ms"] = span_ms(start, resolved);
    record["tcp_ms"] = span_ms(resolved, connected);
    record["tls_ms"] = span_ms(connected, handshaken);
    record["http_ms"] = span_ms(handshaken, finished);
    return record;
}

}  // namespace detail

json::Json routed_https_probe_report(probes::TunnelView& engine, double timeout,
                                     const CancelEvent* cancel) {
    // Taken before the loop, so total_ms includes the time of every failed attempt.
    const auto start = Clock::now();
    json::Json failed = json::Json::array();
    for (const std::string_view host : probes::kConnectivityCheckHosts) {
        if (cancel != nullptr && cancel->is_set()) {
            throw InterruptedError(kCheckCancelled);
        }
        const auto attempt_start = Clock::now();
        std::string error;
        try {
            // Each attempt gets the whole `timeout` for itself; a later host does not inherit what
            // an earlier one left.
            json::Json report = detail::routed_https_attempt(
                engine, std::string(host), std::string(probes::kConnectivityCheckPath), timeout,
                cancel);
            report["total_ms"] = latency_ms(start);
            // Counts the failures before this success: a failure at the first host and a success
            // at the second give attempts 2 and one entry in failed_attempts.
            report["attempts"] = static_cast<std::int64_t>(failed.size()) + 1;
            report["failed_attempts"] = std::move(failed);
            return report;
        } catch (const InterruptedError&) {
            throw;
        } catch (const OsError& e) {
            error = kind_name(e);
        } catch (const InvalidValueError& e) {
            error = kind_name(e);
        } catch (const HttpProtocolError& e) {
            error = kind_name(e);
        }
        json::Json entry = json::Json::object();
        entry["target"] = host;
        entry["error"] = error;
        entry["elapsed_ms"] = span_ms(attempt_start, Clock::now());
        failed.push_back(std::move(entry));
    }
    throw OsError("Не проходит HTTPS через DNS и маршрутизацию VPN");
}

std::int64_t routed_https_probe(probes::TunnelView& engine, double timeout,
                                const CancelEvent* cancel) {
    return routed_https_probe_report(engine, timeout, cancel)["ms"].get<std::int64_t>();
}

Health check_health(probes::TunnelView& engine, const CancelEvent& cancel, bool check_dns) {
    if (cancel.is_set()) {
        return Health(false, std::nullopt, kHealthCancelled);
    }
    if (!engine.is_running()) {
        return Health(false, std::nullopt, kEngineStopped);
    }

    // With route port 0, the code takes the direct probes even when check_dns is set, and then
    // also runs the DNS probe.
    if (check_dns && engine.route_port() != 0) {
        try {
            json::Json report = routed_https_probe_report(engine, 6.0, &cancel);
            const auto ms = report["ms"].get<std::int64_t>();
            return Health(true, ms, {}, std::move(report));
        } catch (const InterruptedError&) {
            // Never shown: the caller drops the result of a cancelled request.
            return Health(false, std::nullopt, kHealthCancelled);
        } catch (const OsError&) {
        } catch (const InvalidValueError&) {
        } catch (const HttpProtocolError&) {
        }
        // The kind of failure is dropped; the user sees one reason for any failed routed check.
        return Health(false, std::nullopt, kRoutedCheckFailed);
    }

    std::optional<std::int64_t> ms;
    // The primary endpoint is tried first; the alternate runs only after the primary failed, and a
    // cancel seen after a failure returns before the next try.
    for (const bool alternate : {false, true}) {
        try {
            ms = https_probe(engine.health_port(), engine.username(), engine.password(),
                             {.timeout = kDirectTimeout, .alternate = alternate});
            break;
        } catch (const OsError&) {
        } catch (const InvalidValueError&) {
        } catch (const HttpProtocolError&) {
        }
        if (cancel.is_set()) {
            return Health(false, std::nullopt, kHealthCancelled);
        }
    }
    if (!ms) {
        // Both endpoints failed with an expected kind, and no cancel was seen after either
        // failure.
        return Health(false, std::nullopt, kNoDataPassed);
    }
    if (check_dns) {
        try {
            dns_probe(std::string(probes::kTunnelResolver), probes::kTunnelResolverPort,
                      kDnsProbeTimeout);
        } catch (const OsError&) {
            // The direct probe's latency is kept, because data did pass through the tunnel and
            // only the resolver failed.
            return Health(false, ms, kDnsNotAnswering);
        }
    }
    return Health(true, ms);
}

}  // namespace orvantix::net_probe
