// The end-to-end health check of a running tunnel. A core that accepts a local connection proves
// nothing: the check makes a real HTTPS request through the tunnel, the target's name resolved by
// the tunnel's own resolver, and turns every expected failure into a failed Health.
#pragma once

#include <cstdint>
#include <string>

#include "base/cancel_event.h"
#include "base/json_text.h"
#include "probes/health.h"
#include "probes/tunnel_view.h"

namespace orvantix::net_probe {

// Reasons of failed checks; all but "cancelled" are shown to the user.
inline constexpr const char* kHealthCancelled = "cancelled";
inline constexpr const char* kEngineStopped = "Движок VPN остановился";
inline constexpr const char* kRoutedCheckFailed = "Не проходит проверка DNS и HTTPS через VPN";
inline constexpr const char* kNoDataPassed = "Сервер не передаёт данные";
inline constexpr const char* kDnsNotAnswering = "DNS не отвечает";

// In this order: `cancel` already set gives "cancelled" without asking the engine; a stopped
// engine gives its reason. With `check_dns` and a route port, the routed check alone decides
// (6 seconds per endpoint) and a success carries its report in `probe`. Otherwise the direct
// probes through the health port (primary, then alternate endpoint; "cancelled" when `cancel` is
// set after a failure), then, with `check_dns`, the DNS probe of the tunnel's resolver, whose
// failure keeps the latency. A cancel during the routed check also gives "cancelled".
Health check_health(probes::TunnelView& engine, const CancelEvent& cancel, bool check_dns = true);

// The routed check: an HTTPS request to each connectivity-check host in turn through the route
// port, its name resolved by the engine's probe resolver, `timeout` seconds for each attempt as a
// whole. Returns the report of the first success: "ms", "target", "dns_ms", "tcp_ms", "tls_ms",
// "http_ms", "total_ms", "attempts" and "failed_attempts" (each {"target", "error" (the kind's
// name), "elapsed_ms"}). OsError "Не проходит HTTPS через DNS и маршрутизацию VPN" when both
// failed; InterruptedError "Проверка отменена" when `cancel` is set, at once and without trying
// the second host.
json::Json routed_https_probe_report(probes::TunnelView& engine, double timeout = 6.0,
                                     const CancelEvent* cancel = nullptr);
// As above, returning only the successful attempt's "ms".
std::int64_t routed_https_probe(probes::TunnelView& engine, double timeout = 6.0,
                                const CancelEvent* cancel = nullptr);

namespace detail {
// One routed attempt at `host`:443 `path`; returns "ms", "target", "dns_ms", "tcp_ms", "tls_ms"
// and "http_ms". Between steps the budget is checked: TimeoutError "Проверка превысила время
// ожидания" once it is spent (looked at first), then InterruptedError "Проверка отменена". The
// answer must be status 204 without a body, else OsError "Неверный ответ проверочного сайта".
json::Json routed_https_attempt(probes::TunnelView& engine, const std::string& host,
                                const std::string& path, double timeout, const CancelEvent* cancel);
}  // namespace detail

}  // namespace orvantix::net_probe
