// The supervisor over the real engine, stand-in cores and the real health check, in a network
// namespace of its own where the tunnel's resolver address answers on loopback: a connection
// comes up, survives its core being killed from outside, and leaves nothing behind.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "probes/builtin_settings.h"
#include "supervision/connection_manager.h"
#include "supervisor_fakes.h"
#include "support/engine/engine_cores.h"
#include "support/net/dns_server.h"
#include "support/net/private_netns.h"
#include "tunnel/vpn_engine.h"

namespace orvantix::connection_manager {
namespace {

using ::orvantix::testing::a_record;
using ::orvantix::testing::dns_reply;
using ::orvantix::testing::DnsQuery;
using ::orvantix::testing::DnsServer;
using ::orvantix::testing::PrivateNetns;
using testing::eventually;
using testing::FakeHeartbeat;
using testing::TestClock;
using vpn_engine::testing::Invocation;
using vpn_engine::testing::plain_server;
using vpn_engine::testing::StandInWorld;

int count(const std::vector<Invocation>& runs, const std::string& core) {
    int n = 0;
    for (const auto& run : runs) {
        n += run.core == core ? 1 : 0;
    }
    return n;
}

// Kills a core the engine started, through a pidfd: the engine has not reaped it, so the number
// still names that process.
void kill_core(pid_t pid) {
    const platform::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0), 0);
}

TEST(SupervisorCores, ConnectSurviveAKilledCoreDisconnect) {
    std::string why;
    const auto ns = PrivateNetns::create(&why);
    if (!ns) {
        GTEST_SKIP() << "skipped: " << why;
    }
    ns->ip({"addr", "add", std::string(probes::kTunnelResolver) + "/32", "dev", "lo"});

    // Everything that opens sockets or starts the worker (and so the cores) is made in there.
    std::unique_ptr<StandInWorld> world;
    std::unique_ptr<DnsServer> dns;
    std::shared_ptr<vpn_engine::VpnEngine> engine;
    const auto heartbeat = std::make_shared<FakeHeartbeat>(std::make_shared<TestClock>(true));
    std::unique_ptr<ConnectionManager> manager;
    ns->run([&] {
        world = std::make_unique<StandInWorld>();
        dns = std::make_unique<DnsServer>(std::string(probes::kTunnelResolver),
                                          probes::kTunnelResolverPort);
        dns->set_responder([](const DnsQuery& q) {
            return std::vector<std::string>{
                dns_reply(q, {a_record(vpn_engine::testing::kCheckAddress)})};
        });
        engine = std::make_shared<vpn_engine::VpnEngine>(world->hooks());
        ManagerOptions options;
        options.interval = 0.2;
        options.retry_scale = 0.05;
        manager = std::make_unique<ConnectionManager>(engine, heartbeat->fn(), options);
    });
    const auto phase = [&] { return manager->snapshot()["phase"].get<std::string>(); };

    manager->connect(plain_server(), true);
    ASSERT_TRUE(eventually([&] { return phase() == "connected"; })) << manager->snapshot();
    const json::Json up = manager->snapshot();
    EXPECT_EQ(up["active_server"], server_key(plain_server()));
    EXPECT_GE(up["ms"].get<int>(), 1);
    EXPECT_FALSE(dns->queries().empty());
    const auto runs = world->invocations();
    ASSERT_EQ(count(runs, "sing-box"), 1);

    // The tunnel's core dies: the next check fails on the stopped engine, the attempt fails and
    // a new one brings a new core up.
    kill_core(runs.back().pid);
    ASSERT_TRUE(eventually([&] {
        return count(world->invocations(), "sing-box") == 2 && phase() == "connected";
    })) << manager->snapshot();

    manager->disconnect();
    ASSERT_TRUE(eventually([&] { return phase() == "disconnected"; }));
    manager->close();
    EXPECT_THAT(world->living_cores(), ::testing::IsEmpty());
    EXPECT_THAT(world->runtime_entries(), ::testing::IsEmpty());
    EXPECT_FALSE(engine->is_running());
    const auto beats = heartbeat->beats();
    ASSERT_GE(beats.size(), 2u);
    EXPECT_TRUE(beats.front().connected);
    EXPECT_FALSE(beats.back().connected);

    ns->run([&] {
        manager.reset();
        engine.reset();
        dns.reset();
        world.reset();
    });
}

}  // namespace
}  // namespace orvantix::connection_manager
