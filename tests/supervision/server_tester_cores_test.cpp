// Test runs through the stand-in cores to local check endpoints: what each server's result says,
// which cores a run starts and with what, how many probes run at once, results while a run goes
// on, a cancel, a core that does not start, close, and that nothing is left behind.
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "supervision/connection_manager.h"
#include "supervision/server_tester.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "tester_world.h"

namespace orvantix::server_tester::testing {
namespace {

using connection_manager::server_key;
using json::Json;
using ::orvantix::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr const char* kIncompatible =
    R"({"ms": null, "available": false, "detail": "Несовместимый сервер"})";

class TesterCores : public ::testing::Test {
  protected:
    void expect_nothing_left() {
        EXPECT_THAT(world.living_cores(), IsEmpty());
        EXPECT_THAT(world.runtime_entries(), IsEmpty());
    }

    // The JSON text of the result stored for `server`.
    std::string result_of(const TesterSnapshot& snapshot, const vless::VlessServer& server) {
        const Json results = results_json(snapshot);
        const std::string key = server_key(server);
        return results.contains(key) ? json::dump(results[key]) : "missing";
    }

    TesterWorld world;
    CancelEvent cancel;
};

TEST_F(TesterCores, MixedRunGivesEachServerItsOwnResult) {
    CheckEndpoint unstable;  // the alternate probe fails
    unstable.answer(true, false);
    CheckEndpoint primary_down;
    primary_down.answer(false, true);
    world.route("unstable.test", unstable);
    world.route("primary-down.test", primary_down);
    ScopedEnv dead("ORVANTIX_STANDIN_DEAD", "dead.test,xdead.test");

    const auto good = native_server("good.test");
    const auto reality = reality_server("reality.test");
    const auto xray = xray_server("xray.test");
    const auto xdead = xray_server("xdead.test");
    const auto dead_server = native_server("dead.test");
    const auto unsupported = unsupported_server("kcp.test");
    auto bad_key = reality_server("badkey.test");
    bad_key.pbk = "PUBKEY";
    const std::vector<vless::VlessServer> servers = {
        good,    unsupported, native_server("unstable.test"),     xray, dead_server, bad_key,
        reality, xdead,       native_server("primary-down.test"), good};

    ServerTester tester(world.hooks());
    tester.run_on_this_thread(servers, cancel);
    const TesterSnapshot snap = tester.snapshot();

    EXPECT_FALSE(snap.running);
    EXPECT_EQ(snap.error, "");
    EXPECT_EQ(snap.checked, 9u);  // the server listed twice has one identity
    const std::string available_prefix = R"({"ms": )";
    for (const auto& server : {good, reality, xray}) {
        SCOPED_TRACE(server.address);
        const Json r = results_json(snap)[server_key(server)];
        ASSERT_TRUE(r["ms"].is_number_integer())
            << json::dump(results_json(snap)) << "\n"
            << ::orvantix::testing::read_file(world.data.path() / "logs" / "checks-native.log");
        EXPECT_GE(r["ms"].get<int>(), 1);
        EXPECT_EQ(json::dump(Json{{"available", r["available"]},
                                  {"passed", r["passed"]},
                                  {"attempts", r["attempts"]},
                                  {"detail", r["detail"]}}),
                  R"({"available": true, "passed": 2, "attempts": 2, "detail": "Доступен"})");
    }
    for (const auto& address : {"unstable.test", "primary-down.test"}) {
        SCOPED_TRACE(address);
        const Json r = results_json(snap)[server_key(native_server(address))];
        EXPECT_TRUE(r["ms"].is_number_integer());
        EXPECT_EQ(r["passed"], 1);
        EXPECT_EQ(r["available"], true);
        EXPECT_EQ(r["detail"], "Нестабилен");
    }
    for (const auto& server : {dead_server, xdead}) {
        EXPECT_EQ(result_of(snap, server),
                  R"({"ms": null, "available": false, "passed": 0, "attempts": 2, )"
                  R"("detail": "Нет ответа"})");
    }
    EXPECT_EQ(result_of(snap, unsupported), kIncompatible);
    EXPECT_EQ(result_of(snap, bad_key), kIncompatible);
    // Each copy of the repeated server was measured: two probes each.
    EXPECT_EQ(world.common.exchanges(), 2 * 2 + 2 + 2);
    EXPECT_EQ(unstable.exchanges(), 2);

    // One core of each kind; the Xray core first, each entry tagged by its place in the list.
    EXPECT_THAT(world.started_cores(), ElementsAre("checks", "checks-native"));
    const Json native = world.document("checks-native");
    const Json transport = world.document("checks");
    std::vector<std::string> native_tags, xray_tags;
    for (const auto& out : native["outbounds"]) {
        native_tags.push_back(out["tag"]);
        EXPECT_EQ(out["bind_interface"], "eth-test");
    }
    for (const auto& out : transport["outbounds"]) {
        xray_tags.push_back(out["tag"]);
        EXPECT_EQ(out["streamSettings"]["sockopt"]["interface"], "eth-test");
    }
    EXPECT_THAT(native_tags, ElementsAre("s0", "s2", "s4", "s6", "s8", "s9"));
    EXPECT_THAT(xray_tags, ElementsAre("s3", "s7"));
    // One user and one fresh password for both cores.
    const Json user = native["inbounds"][0]["users"][0];
    EXPECT_EQ(user["username"], "checks");
    EXPECT_EQ(user["password"].get<std::string>().size(), 43u);
    EXPECT_EQ(transport["inbounds"][0]["settings"]["accounts"][0],
              Json({{"user", "checks"}, {"pass", user["password"]}}));
    expect_nothing_left();
}

TEST_F(TesterCores, OnlyTheCoresTheServersNeedAreStarted) {
    struct Case {
        const char* name;
        std::vector<vless::VlessServer> servers;
        std::vector<std::string> cores;
    };
    const Case cases[] = {
        {"only Xray servers", {xray_server("a.test"), xray_server("b.test")}, {"checks"}},
        {"only native servers", {native_server("a.test")}, {"checks-native"}},
        {"only incompatible servers", {unsupported_server("a.test")}, {}},
        {"no servers", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TesterWorld w;
        ServerTester tester(w.hooks());
        tester.run_on_this_thread(c.servers, cancel);
        EXPECT_EQ(w.started_cores(), c.cores);
        const TesterSnapshot snap = tester.snapshot();
        EXPECT_EQ(snap.error, "");
        EXPECT_EQ(snap.checked, c.servers.size());
        EXPECT_EQ(tester.finished(), 1000.0);
        EXPECT_THAT(w.living_cores(), IsEmpty());
        EXPECT_THAT(w.runtime_entries(), IsEmpty());
    }
}

TEST_F(TesterCores, NeverMoreThanSixProbesAtOnce) {
    // Six at once opens the gate; every answer then still waits, so that a seventh probe would
    // be seen beside them.
    world.common.hold_until_peak(kPoolThreads);
    world.common.set_delay(std::chrono::milliseconds(300));
    std::vector<vless::VlessServer> servers;
    for (int i = 0; i < 14; ++i) {
        servers.push_back(i % 3 == 0 ? xray_server(std::to_string(i) + ".x.test")
                                     : native_server(std::to_string(i) + ".n.test"));
    }
    ServerTester tester(world.hooks());
    tester.run_on_this_thread(servers, cancel);

    EXPECT_EQ(world.common.peak(), static_cast<int>(kPoolThreads));
    EXPECT_EQ(world.common.exchanges(), 28);
    EXPECT_EQ(tester.snapshot().checked, 14u);
    expect_nothing_left();
}

TEST_F(TesterCores, ResultsAppearWhileTheRunGoesOn) {
    CheckEndpoint slow;
    slow.close_gate();
    world.route("slow.test", slow);
    const auto fast = native_server("fast.test");
    const auto held = native_server("slow.test");

    ServerTester tester(world.hooks());
    tester.start({held, fast});
    ASSERT_TRUE(slow.wait_held(1));
    // The fast server's result is stored while the slow one is still being measured.
    ASSERT_TRUE(wait_checked(tester, 1));
    const TesterSnapshot snap = tester.snapshot();
    EXPECT_TRUE(snap.running);
    EXPECT_EQ(snap.checked, 1u);
    EXPECT_THAT(result_of(snap, fast), HasSubstr("Доступен"));
    EXPECT_EQ(result_of(snap, held), "missing");

    slow.open_gate();
    ASSERT_TRUE(wait_idle(tester));
    EXPECT_EQ(tester.snapshot().checked, 2u);
    expect_nothing_left();
}

TEST_F(TesterCores, CancelStoresNothingMoreAndWaitsForTheProbesUnderWay) {
    CheckEndpoint held;
    held.close_gate();
    std::vector<vless::VlessServer> servers = {native_server("first.test")};
    for (int i = 0; i < 7; ++i) {
        const std::string address = "held" + std::to_string(i) + ".test";
        world.route(address, held);
        servers.push_back(i % 2 == 0 ? native_server(address) : xray_server(address));
    }

    ServerTester tester(world.hooks());
    std::thread run([&] { tester.run_on_this_thread(servers, cancel); });
    // The first server is done and its pool thread has taken the seventh held one: six primary
    // probes wait at the gate, the eighth server waits for a pool thread. (EXPECT: on a failure
    // the run is still cancelled and joined, not left running into std::terminate.)
    EXPECT_TRUE(held.wait_held(static_cast<int>(kPoolThreads)));
    EXPECT_TRUE(wait_checked(tester, 1));
    cancel.set();
    held.open_gate();
    run.join();

    const TesterSnapshot snap = tester.snapshot();
    EXPECT_EQ(snap.checked, 1u);
    EXPECT_THAT(result_of(snap, servers[0]), HasSubstr("Доступен"));
    EXPECT_EQ(snap.error, "");
    // No second probe after the cancel, and none at all for the last server.
    EXPECT_EQ(held.exchanges(), 6);
    expect_nothing_left();
}

TEST_F(TesterCores, CoreThatDoesNotStartFailsTheRunAndKeepsEarlierResults) {
    struct Case {
        const char* name;
        const char* failing;
        std::vector<std::string> started;
        const char* says;
    };
    const Case cases[] = {
        {"sing-box core exits",
         "checks-native",
         {"checks", "checks-native"},
         "Движок завершился при запуске. boom"},
        {"Xray core exits: sing-box never starts",
         "checks",
         {"checks"},
         "Движок завершился при запуске. boom"},
    };
    const auto unsupported = unsupported_server("kcp.test");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TesterWorld w;
        ScopedEnv only("ORVANTIX_STANDIN_FOR", c.failing);
        ScopedEnv exits("ORVANTIX_STANDIN_EXIT", "2");
        ScopedEnv print("ORVANTIX_STANDIN_PRINT", "boom\n");
        ServerTester tester(w.hooks());
        tester.run_on_this_thread({unsupported, native_server("n.test"), xray_server("x.test")},
                                  cancel);

        const TesterSnapshot snap = tester.snapshot();
        EXPECT_EQ(snap.error, kRunFailure);
        EXPECT_EQ(snap.checked, 1u);
        EXPECT_EQ(result_of(snap, unsupported), kIncompatible);
        EXPECT_EQ(w.started_cores(), c.started);
        EXPECT_THAT(w.log_text(), HasSubstr(std::string("WARNING Проверка серверов: ") + c.says));
        EXPECT_EQ(w.common.exchanges(), 0);
        EXPECT_EQ(tester.finished(), 1000.0);
        EXPECT_THAT(w.living_cores(), IsEmpty());
        EXPECT_THAT(w.runtime_entries(), IsEmpty());
    }
}

TEST_F(TesterCores, CloseWaitsItsBoundAndTheRunStoresNothingAfterIt) {
    world.common.close_gate();
    TesterHooks hooks = world.hooks();
    hooks.close_wait = std::chrono::milliseconds(200);
    ServerTester tester(hooks);
    tester.start({native_server("a.test"), xray_server("b.test")});
    ASSERT_TRUE(world.common.wait_held(2));

    const auto before = std::chrono::steady_clock::now();
    tester.close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_TRUE(tester.snapshot().running);  // the probes are still held

    world.common.open_gate();
    ASSERT_TRUE(wait_idle(tester));
    const TesterSnapshot snap = tester.snapshot();
    EXPECT_EQ(snap.checked, 0u);
    EXPECT_EQ(snap.error, "");
    // A closed tester starts nothing more.
    tester.start({native_server("c.test")}, true);
    EXPECT_FALSE(tester.snapshot().running);
    expect_nothing_left();
}

TEST_F(TesterCores, ATesterGoneBeforeItsRunLeavesTheRunToEnd) {
    world.common.close_gate();
    // The run's last step reads the clock: the sign that it has ended.
    auto ended = std::make_shared<std::promise<void>>();
    TesterHooks hooks = world.hooks();
    hooks.now = [ended, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] { ended->set_value(); });
        return 1000.0;
    };
    {
        ServerTester tester(hooks);
        tester.start({native_server("a.test")}, true);
        ASSERT_TRUE(world.common.wait_held(1));
    }
    world.common.open_gate();
    ASSERT_EQ(ended->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    expect_nothing_left();
}

}  // namespace
}  // namespace orvantix::server_tester::testing
