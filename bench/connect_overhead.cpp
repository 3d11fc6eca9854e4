// Connect to "connected" through the real engine over the stand-in cores and the real health
// check against local servers, in a private network namespace where the tunnel's resolver answers
// on loopback. The same run then starts each core the engine used on its own and times it until
// its port answers (and ends the temporary one). What remains after the cores' own time and the
// readiness poll's pauses is the client's overhead.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel_event.h"
#include "elevate/network_rights.h"
#include "net/socket.h"
#include "platform/core_host.h"
#include "probes/builtin_settings.h"
#include "probes/health_check.h"
#include "supervision/connection_manager.h"
#include "support/core_host/core_host_process.h"
#include "support/engine/engine_cores.h"
#include "support/net/dns_server.h"
#include "support/net/private_netns.h"
#include "tunnel/core_support.h"
#include "tunnel/tunnel_core.h"
#include "tunnel/vpn_engine.h"

namespace {

using namespace orvantix;
using Clock = std::chrono::steady_clock;
using vpn_engine::testing::StandInWorld;

// The readiness wait's pause between two looks at a core's port.
constexpr double kReadinessPause = 0.1;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct CoreTimes {
    double start = 0;  // from the spawn until every local inbound answers
    double close = 0;  // the orderly end
};

// A core started with `document` on its own, its ports looked at every 0.2 ms.
CoreTimes own_times(const json::Json& document, const std::string& name) {
    std::vector<int> ports;
    for (const auto& inbound : document["inbounds"]) {
        if (inbound.contains("listen_port")) {
            ports.push_back(inbound["listen_port"].get<int>());
        }
    }
    const auto began = Clock::now();
    auto core = vpn_engine::start_managed_core(vpn_engine::singbox_path(), document, name);
    for (const int port : ports) {
        for (;;) {
            try {
                net::connect_tcp("127.0.0.1", port, 1.0);
                break;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
    CoreTimes times;
    times.start = seconds_since(began);
    const auto closing = Clock::now();
    core->close();
    times.close = seconds_since(closing);
    return times;
}

// The part of the readiness wait spent in its pauses past the moment the core listened.
double poll_slack(double own) {
    return std::ceil(own / kReadinessPause) * kReadinessPause - own;
}

struct Setup {
    std::unique_ptr<testing::PrivateNetns> ns;
    std::unique_ptr<StandInWorld> world;
    std::unique_ptr<testing::DnsServer> dns;
    std::shared_ptr<vpn_engine::VpnEngine> engine;
    std::unique_ptr<connection_manager::ConnectionManager> manager;
    // The first health check of the current connect; written by the worker before it publishes
    // "connected", read after.
    std::optional<Clock::time_point> check_began, check_ended;

    std::string phase() { return manager->snapshot()["phase"].get<std::string>(); }
    void wait_phase(const std::string& wanted) {
        while (phase() != wanted) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
};

// A core host serving the program folder's cores, as the launcher starts one beside a client
// without rights, in a child process made on the calling thread (and so in its namespace); the
// process's own link to it is the client's. Ends with the link.
void start_core_host() {
    const elevate::CoreHostSetup setup{vpn_engine::app_dir().string(), std::nullopt,
                                       testing::current_environment(),
                                       elevate::raise_network_rights_for_exec};
    platform::use_core_host(testing::start_core_host_process(setup, true).link);
}

void connect_overhead(benchmark::State& state, bool through_host) {
    std::string why;
    Setup s;
    s.ns = testing::PrivateNetns::create(&why);
    if (!s.ns) {
        state.SkipWithError(why.c_str());
        return;
    }
    s.ns->ip({"addr", "add", std::string(probes::kTunnelResolver) + "/32", "dev", "lo"});
    s.ns->run([&] {
        s.world = std::make_unique<StandInWorld>();
        if (through_host) {
            start_core_host();
        }
        s.dns = std::make_unique<testing::DnsServer>(std::string(probes::kTunnelResolver),
                                                     probes::kTunnelResolverPort);
        s.dns->set_responder([](const testing::DnsQuery& q) {
            return std::vector<std::string>{
                testing::dns_reply(q, {testing::a_record(vpn_engine::testing::kCheckAddress)})};
        });
        s.engine = std::make_shared<vpn_engine::VpnEngine>(s.world->hooks());
        // The real check, timed: where the engine's start ends and the first check's length.
        connection_manager::ManagerOptions options;
        options.health = [&](probes::TunnelView& engine, const CancelEvent& cancel) {
            const auto began = Clock::now();
            auto result = net_probe::check_health(engine, cancel);
            if (!s.check_began) {
                s.check_began = began;
                s.check_ended = Clock::now();
            }
            return result;
        };
        s.manager = std::make_unique<connection_manager::ConnectionManager>(
            s.engine, [](bool) { return true; }, options);
    });

    double connect = 0, cores = 0, slack = 0, start = 0, check = 0;
    for (auto _ : state) {
        s.check_began.reset();
        const auto began = Clock::now();
        s.manager->connect(vpn_engine::testing::plain_server(), true);
        s.wait_phase("connected");
        connect = seconds_since(began);
        start = std::chrono::duration<double>(*s.check_began - began).count();
        check = std::chrono::duration<double>(*s.check_ended - *s.check_began).count();

        state.PauseTiming();
        s.manager->disconnect();
        s.wait_phase("disconnected");
        cores = slack = 0;
        s.ns->run([&] {
            // The cores' own times are without the host: its part is the client's overhead.
            platform::use_core_host(platform::UniqueFd());
            // The engine starts both cores and ends the temporary one within its start.
            for (const char* name : {"capability", "sing-box"}) {
                const CoreTimes own = own_times(s.world->document(name), name);
                cores += own.start + (name == std::string("capability") ? own.close : 0);
                slack += poll_slack(own.start);
            }
            if (through_host) {
                start_core_host();
            }
        });
        state.ResumeTiming();
    }
    s.manager->close();
    s.ns->run([&] {
        s.manager.reset();
        s.engine.reset();
        s.dns.reset();
        s.world.reset();
    });
    platform::use_core_host(platform::UniqueFd());

    state.counters["connect_ms"] = connect * 1000;
    state.counters["cores_own_ms"] = cores * 1000;
    state.counters["poll_pause_ms"] = slack * 1000;
    state.counters["engine_start_ms"] = start * 1000;
    state.counters["first_check_ms"] = check * 1000;
    state.counters["overhead_ms"] = (connect - cores - slack) * 1000;
}
void BM_ConnectOverhead(benchmark::State& state) {
    connect_overhead(state, false);
}
BENCHMARK(BM_ConnectOverhead)->Iterations(1)->Repetitions(10)->Unit(benchmark::kMillisecond);

// The same with every core started through a core host, as a client without rights starts them.
void BM_ConnectOverheadThroughHost(benchmark::State& state) {
    connect_overhead(state, true);
}
BENCHMARK(BM_ConnectOverheadThroughHost)
    ->Iterations(1)
    ->Repetitions(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
