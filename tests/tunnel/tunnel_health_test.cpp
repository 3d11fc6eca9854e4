// The health check end to end: the engine brings the stand-in tunnel up, and the check goes
// through its inbounds to the local TLS server, the routed check's names answered by a local
// resolver in place of the tunnel's own.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "probes/builtin_settings.h"
#include "probes/net_probe.h"
#include "support/engine/engine_cores.h"
#include "support/net/dns_server.h"
#include "support/temp_dir.h"
#include "tunnel/vpn_engine.h"

namespace orvantix::vpn_engine {
namespace {

using net_probe::check_health;
using net_probe::Health;
using ::orvantix::testing::a_record;
using ::orvantix::testing::dns_reply;
using ::orvantix::testing::DnsQuery;
using ::orvantix::testing::DnsServer;
using ::orvantix::testing::ScopedEnv;
using testing::plain_server;
using testing::StandInWorld;

// The engine whose routed check asks a loopback resolver: the tunnel's own address exists only
// inside a running TUN adapter.
class LocalResolverEngine : public VpnEngine {
  public:
    LocalResolverEngine(EngineHooks hooks, int dns_port)
        : VpnEngine(std::move(hooks)), dns_port_(dns_port) {}
    std::string probe_dns_address() const override { return "127.0.0.1"; }
    int probe_dns_port() const override { return dns_port_; }

  private:
    int dns_port_;
};

class TunnelHealth : public ::testing::Test {
  protected:
    TunnelHealth() {
        dns.set_responder([](const DnsQuery& q) {
            return std::vector<std::string>{dns_reply(q, {a_record(testing::kCheckAddress)})};
        });
    }

    StandInWorld world;
    DnsServer dns;
    LocalResolverEngine engine{world.hooks(), dns.port()};
    CancelEvent cancel;
};

TEST_F(TunnelHealth, HealthyTunnelThenEachFailure) {
    engine.start(plain_server());

    const Health routed = check_health(engine, cancel);
    ASSERT_TRUE(routed.ok) << routed.reason;
    ASSERT_TRUE(routed.probe.has_value());
    EXPECT_EQ((*routed.probe)["target"], probes::kConnectivityCheckHosts[0]);
    EXPECT_EQ(dns.queries().back().name, probes::kConnectivityCheckHosts[0]);
    EXPECT_EQ(world.tls.exchanges().back().sni, probes::kConnectivityCheckHosts[0]);

    const Health direct = check_health(engine, cancel, false);
    EXPECT_TRUE(direct.ok) << direct.reason;
    EXPECT_FALSE(direct.probe.has_value());

    cancel.set();
    EXPECT_EQ(check_health(engine, cancel), Health(false, std::nullopt, "cancelled"));
    cancel.clear();

    engine.stop();
    EXPECT_EQ(check_health(engine, cancel), Health(false, std::nullopt, net_probe::kEngineStopped));

    // A server that refuses everything: the tunnel comes up, nothing passes.
    ScopedEnv dead("ORVANTIX_STANDIN_DEAD", plain_server().address);
    engine.start(plain_server());
    EXPECT_FALSE(engine.ipv6_enabled());
    EXPECT_EQ(check_health(engine, cancel),
              Health(false, std::nullopt, net_probe::kRoutedCheckFailed));
    EXPECT_EQ(check_health(engine, cancel, false),
              Health(false, std::nullopt, net_probe::kNoDataPassed));
    engine.stop();
}

}  // namespace
}  // namespace orvantix::vpn_engine
