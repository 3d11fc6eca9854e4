// One server test over 60 servers through the stand-in cores, every probe answered by a local
// check endpoint after a fixed delay D. The least time the tester's policy allows is one core
// start plus ceil(60 / 6) rounds of two probes: the run's wall time against that bound shows what
// the tester adds of its own. Reported per repetition: the wall time, the bound and their ratio.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/cancel_event.h"
#include "supervision/check_documents.h"
#include "supervision/server_tester.h"
#include "tester_world.h"
#include "tunnel/core_support.h"
#include "tunnel/port_reservation.h"

namespace {

using namespace orvantix;
using server_tester::testing::TesterWorld;
using Clock = std::chrono::steady_clock;

constexpr int kServers = 60;
constexpr auto kDelay = std::chrono::milliseconds(200);

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<vless::VlessServer> servers() {
    std::vector<vless::VlessServer> out;
    for (int i = 0; i < kServers; ++i) {
        const std::string address = "node" + std::to_string(i) + ".test";
        out.push_back(i % 2 == 0 ? server_tester::testing::native_server(address)
                                 : server_tester::testing::reality_server(address));
    }
    return out;
}

// One start of the sing-box test core over the same servers, until its first port answers.
double core_start(TesterWorld& world, const std::vector<vless::VlessServer>& list) {
    vpn_engine::PortReservation ports;
    std::vector<server_tester::TestEntry> entries;
    for (std::size_t i = 0; i < list.size(); ++i) {
        entries.push_back(
            {server_tester::entry_tag(i), ports.take(vpn_engine::free_local_port), list[i]});
    }
    const json::Json document = server_tester::build_native_document(entries, "eth-test", "P");
    const server_tester::TesterHooks hooks = world.hooks();
    CancelEvent never;
    const auto start = Clock::now();
    const auto core = hooks.start_core(hooks.singbox_path(), document, "checks-native");
    core->wait_port(entries.front().port, never, server_tester::kReadyTimeout);
    const double took = seconds_since(start);
    core->close();
    return took;
}

void BM_ServerTestRun(benchmark::State& state) {
    TesterWorld world;
    world.common.set_delay(kDelay);
    const std::vector<vless::VlessServer> list = servers();
    const double rounds =
        std::ceil(static_cast<double>(kServers) / static_cast<double>(server_tester::kPoolThreads));
    for (auto _ : state) {
        const double start_cost = core_start(world, list);
        const double bound =
            rounds * 2 * std::chrono::duration<double>(kDelay).count() + start_cost;

        server_tester::ServerTester tester(world.hooks());
        CancelEvent cancel;
        const auto start = Clock::now();
        tester.run_on_this_thread(list, cancel);
        const double wall = seconds_since(start);
        state.SetIterationTime(wall);

        const auto snapshot = tester.snapshot();
        if (snapshot.checked != static_cast<std::size_t>(kServers) || !snapshot.error.empty()) {
            state.SkipWithError("the run did not measure every server");
            return;
        }
        state.counters["wall_s"] = wall;
        state.counters["bound_s"] = bound;
        state.counters["core_start_s"] = start_cost;
        state.counters["ratio"] = wall / bound;
    }
}
BENCHMARK(BM_ServerTestRun)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace
