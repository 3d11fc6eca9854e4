// Shut-down: close from every place the worker can be blocked, a worker that cannot be stopped
// in time, and a connect that races with close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "supervision/connection_manager.h"
#include "supervisor_fakes.h"

namespace orvantix::connection_manager {
namespace {

using json::Json;
using testing::eventually;
using testing::failed;
using testing::Gate;
using testing::LogTail;
using testing::ok;
using testing::Rig;
using testing::server;
using vless::VlessServer;

constexpr const char* kTimedOut = "ERROR Завершение соединения превысило время ожидания";

struct Phase {
    const char* name;
    // Sets the rig up so that the worker blocks at that place; returns whether it is there.
    std::function<void(Rig&, ManagerOptions&)> arrange;
    std::function<bool(Rig&)> reached;
    bool region = false;
};

TEST(Close, FromEveryPhaseWithinItsBound) {
    const Phase phases[] = {
        {"idle", [](Rig&, ManagerOptions&) {}, [](Rig&) { return true; }},
        {"region test",
         [](Rig&, ManagerOptions& o) {
             o.prepare = [](const std::vector<VlessServer>& c, const CancelEventPtr& cancel,
                            const std::string&) {
                 cancel->wait(std::chrono::hours(1));
                 return c;
             };
         },
         [](Rig& rig) { return rig.heartbeat->beats().size() == 1; }, true},
        {"engine start",
         [](Rig& rig, ManagerOptions&) {
             rig.engine->on_start([](auto&, const vpn_engine::StartOptions& o, int) {
                 o.cancel->wait(std::chrono::hours(1));
                 throw InterruptedError();
             });
         },
         [](Rig& rig) { return rig.engine->starts().size() == 1; }},
        {"health check", [](Rig&, ManagerOptions&) {},
         [](Rig& rig) { return rig.health->calls() == 1; }},
        {"wait between checks", [](Rig& rig, ManagerOptions&) { rig.health->push(ok(20)); },
         [](Rig& rig) { return rig.phase() == "connected" && rig.clock->waits() == 1; }},
        {"back-off",
         [](Rig& rig, ManagerOptions&) {
             rig.engine->on_start([](auto&, auto&, int) { throw OsError("Сервер недоступен"); });
         },
         [](Rig& rig) { return rig.phase() == "reconnecting" && rig.clock->waits() == 1; }},
    };
    for (const Phase& p : phases) {
        Rig rig(/*automatic_clock=*/false);
        ManagerOptions o = rig.options();
        p.arrange(rig, o);
        const LogTail log;
        rig.start(o);
        const auto s = server("a.example");
        if (p.region) {
            rig.manager->connect(s, false, {s}, "DE");
        } else if (std::string(p.name) != "idle") {
            rig.manager->connect(s, false);
        }
        ASSERT_TRUE(eventually([&] { return p.reached(rig); })) << p.name;

        const auto began = std::chrono::steady_clock::now();
        rig.manager->close();
        // The worker noticed at once; the bound is 18 s.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << p.name;
        EXPECT_FALSE(log.contains(kTimedOut)) << p.name;
        // The last thing the worker does is stop the engine.
        EXPECT_GE(rig.engine->stops(), 1) << p.name;
        EXPECT_FALSE(rig.engine->is_running()) << p.name;
        const Json st = rig.state();
        EXPECT_EQ(st["phase"], "disconnecting") << p.name;
        EXPECT_EQ(st["desired"], false) << p.name;

        // Closed for good: a connect changes nothing.
        rig.manager->connect(s, true);
        EXPECT_EQ(rig.state(), st) << p.name;
    }
}

TEST(Close, GivesUpOnAWedgedWorker) {
    Rig rig;
    Gate release;
    rig.heartbeat->push([&] { return release.wait(); });
    ManagerOptions o = rig.options();
    o.close_timeout = 0.2;
    const LogTail log;
    rig.start(o);
    rig.manager->connect(server("a.example"), false);
    ASSERT_TRUE(eventually([&] { return rig.heartbeat->beats().size() == 1; }));

    rig.manager->close();
    ASSERT_TRUE(eventually([&] { return log.contains(kTimedOut); }));
    EXPECT_EQ(rig.engine->stops(), 0);

    // The worker left behind still ends cleanly once its call returns: the run is cancelled,
    // the engine stopped, the idle heartbeat sent and the engine stopped once more.
    release.open();
    ASSERT_TRUE(eventually([&] { return rig.engine->stops() == 2; }));
    EXPECT_TRUE(rig.engine->starts().empty());
    EXPECT_FALSE(rig.heartbeat->beats().back().connected);
}

TEST(Close, ConnectRacingWithCloseIsNeverLeftRunning) {
    // A page thread keeps asking for a connection while close runs: no request may slip in
    // between the cancel of the current one and the closed flag.
    for (int i = 0; i < 50; ++i) {
        Rig rig;
        rig.health->otherwise([] { return ok(20); });
        ManagerOptions o = rig.options();
        o.close_timeout = 5;
        const LogTail log;
        rig.start(o);
        std::atomic<bool> closed{false};
        std::atomic<int> asked{0};
        std::thread page([&] {
            while (!closed) {
                rig.manager->connect(server("a.example"), false);
                ++asked;
            }
        });
        while (asked < 5) {
            std::this_thread::yield();
        }
        rig.manager->close();
        closed = true;
        page.join();
        const Json st = rig.state();
        ASSERT_EQ(st["desired"], false) << i;
        ASSERT_EQ(st["phase"], "disconnecting") << i;
        ASSERT_FALSE(rig.engine->is_running()) << i;
        ASSERT_FALSE(log.contains(kTimedOut)) << i;
    }
}

}  // namespace
}  // namespace orvantix::connection_manager
