// Cost of one tunnel health check on the client's thread: DNS through the tunnel's resolver, a
// SOCKS5 connection, a TLS handshake verified against a CA bundle of the system's size, and the
// check request. The tunnel is made of loopback fixtures; "cacert.pem" beside this program is the
// system bundle with the test CA appended.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "probes/builtin_settings.h"
#include "probes/health_check.h"
#include "support/net/dns_server.h"
#include "support/net/socks5_server.h"
#include "support/net/tls_server.h"

namespace {

using namespace orvantix;
using testing::Socks5Server;

const Socks5Server::Credentials kCredentials{"orvantix", "secret"};

class LoopbackTunnel : public probes::TunnelView {
  public:
    LoopbackTunnel() : route_(kCredentials) {
        dns_.set_responder([](const testing::DnsQuery& q) {
            return std::vector<std::string>{
                testing::dns_reply(q, {testing::a_record("192.0.2.1")})};
        });
        tls_.respond({testing::http_response(204, "")});
        route_.map("192.0.2.1", 443, "127.0.0.1", tls_.port());
    }

    bool is_running() override { return true; }
    int health_port() const override { return route_.port(); }
    int route_port() const override { return route_.port(); }
    std::string username() const override { return kCredentials.username; }
    std::string password() const override { return kCredentials.password; }
    std::string probe_dns_address() const override { return "127.0.0.1"; }
    int probe_dns_port() const override { return dns_.port(); }

  private:
    testing::DnsServer dns_;
    testing::TlsServer tls_;
    Socks5Server route_;
};

void BM_HealthCheck(benchmark::State& state) {
    LoopbackTunnel tunnel;
    const CancelEvent cancel;
    for (auto _ : state) {
        const net_probe::Health health = net_probe::check_health(tunnel, cancel);
        if (!health.ok) {
            state.SkipWithError(health.reason.c_str());
            break;
        }
    }
}
// CPU time is this thread's: the client's share, without the fixtures' threads.
BENCHMARK(BM_HealthCheck)->Unit(benchmark::kMillisecond);

}  // namespace
