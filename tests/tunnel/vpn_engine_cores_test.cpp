// The engine with the stand-in cores as real child processes: the documents they receive, the
// path a connection takes through the tunnel's inbound, and what stays behind after a start that
// failed or was cancelled.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "probes/net_probe.h"
#include "support/engine/engine_cores.h"
#include "support/temp_dir.h"
#include "tunnel/vpn_engine.h"

namespace orvantix::vpn_engine {
namespace {

using ::orvantix::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::plain_server;
using testing::StandInWorld;
using testing::xray_server;

class EngineCores : public ::testing::Test {
  protected:
    // One HTTPS exchange with the primary check endpoint through the tunnel's health inbound.
    bool carries_traffic() {
        try {
            return net_probe::https_probe(engine.health_port(), engine.username(),
                                          engine.password()) >= 1;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return false;
        }
    }

    // The message of the failure `start` ends with; `start` must fail.
    std::string failure(const vless::VlessServer& server, const StartOptions& options = {}) {
        try {
            engine.start(server, {}, options);
        } catch (const std::exception& e) {
            return e.what();
        }
        ADD_FAILURE() << "started";
        return {};
    }

    void expect_nothing_left() {
        EXPECT_FALSE(engine.is_running());
        EXPECT_EQ(engine.tun(), nullptr);
        EXPECT_EQ(engine.transport(), nullptr);
        EXPECT_THAT(world.living_cores(), IsEmpty());
        EXPECT_THAT(world.runtime_entries(), IsEmpty());
    }

    StandInWorld world;
    VpnEngine engine{world.hooks()};
};

TEST_F(EngineCores, PlainServer) {
    engine.start(plain_server());
    ASSERT_TRUE(engine.is_running());
    EXPECT_TRUE(carries_traffic());
    EXPECT_EQ(engine.transport(), nullptr);
    // Both IPv6 endpoints answered through the temporary core.
    EXPECT_TRUE(engine.ipv6_enabled());
    EXPECT_THAT(world.log.records(), ElementsAre("INFO Режим адресов: IPv4 + IPv6"));

    const auto runs = world.invocations();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].core, "capability");
    EXPECT_EQ(runs[1].core, "sing-box");
    EXPECT_THAT(world.living_cores(), ElementsAre("sing-box"));

    const json::Json capability = world.document("capability");
    ASSERT_EQ(capability["inbounds"].size(), 1u);
    EXPECT_EQ(capability["inbounds"][0]["tag"], "health-in");
    EXPECT_EQ(capability["inbounds"][0]["listen_port"], engine.health_port());
    const json::Json tunnel = world.document("sing-box");
    ASSERT_EQ(tunnel["inbounds"].size(), 3u);
    EXPECT_EQ(tunnel["inbounds"][0]["type"], "tun");
    EXPECT_EQ(tunnel["inbounds"][2]["tag"], "health-route");
    EXPECT_EQ(tunnel["inbounds"][2]["listen_port"], engine.route_port());
    EXPECT_EQ(tunnel["inbounds"][2]["users"][0]["password"], engine.password());

    // The tunnel core's folder stays while it runs; its document went once the port answered.
    const auto folders = world.runtime_entries();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(folders[0].starts_with("sing-box-"));
    EXPECT_FALSE(
        std::filesystem::exists(world.data.path() / "runtime" / folders[0] / "config.json"));

    engine.stop();
    expect_nothing_left();
    EXPECT_TRUE(std::filesystem::is_directory(world.data.path() / "runtime"));
}

TEST_F(EngineCores, XrayServerBehindTheTunnelCore) {
    engine.start(xray_server(), {{"ru.example"}, {}, {}});
    ASSERT_TRUE(engine.is_running());
    ASSERT_NE(engine.transport(), nullptr);
    // sing-box -> its socks outbound -> the Xray core's inbound with the engine's credentials.
    EXPECT_TRUE(carries_traffic());
    EXPECT_THAT(world.living_cores(), ElementsAre("xray", "sing-box"));
    const json::Json hop = world.document("sing-box")["outbounds"][0];
    EXPECT_EQ(hop["server_port"], engine.socks_port());
    // The check passed through Xray, yet the bypassed domains keep IPv6 off.
    EXPECT_FALSE(engine.ipv6_enabled());
    EXPECT_THAT(world.log.records(),
                ElementsAre("INFO Режим адресов: IPv4 (IPv6 не прошёл проверку)"));

    engine.stop();
    expect_nothing_left();
}

TEST_F(EngineCores, RefusedStartsLeaveTheRunningTunnelAlone) {
    engine.start(plain_server());
    ASSERT_TRUE(engine.is_running());
    const int health = engine.health_port();
    const std::string missing = world.dump.path() / "gone" / "sing-box";

    struct Case {
        const char* name;
        std::function<void()> arrange;
        vless::VlessServer server;
        std::string message;
    };
    const Case cases[] = {
        {"no rights", [&] { world.admin = false; }, plain_server(),
         "Для VPN нужны права администратора"},
        {"xray file missing", [&] { world.xray_path = world.dump.path() / "xray"; }, xray_server(),
         "Отсутствует движок VPN: xray. Переустановите приложение."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.admin = true;
        world.xray_path.reset();
        c.arrange();
        EXPECT_EQ(failure(c.server), c.message);
        EXPECT_TRUE(engine.is_running());
        EXPECT_EQ(engine.health_port(), health);
        EXPECT_TRUE(carries_traffic());
    }
    {
        SCOPED_TRACE("sing-box file missing");
        world.admin = true;
        ScopedEnv path("SINGBOX_PATH", " " + missing + " ");
        EXPECT_EQ(failure(plain_server()),
                  "Отсутствует движок VPN: sing-box. Переустановите приложение.");
        EXPECT_TRUE(carries_traffic());
    }
    EXPECT_EQ(world.invocations().size(), 2u);
}

TEST_F(EngineCores, CoresThatNeverComeUp) {
    // A core that never listens is waited for briefly; for one that exits, the wait is long, as
    // its exit (or the other core's readiness) ends the wait and a loaded machine may be slow.
    constexpr double kBrief = 0.5;
    constexpr double kLong = 30;
    struct Case {
        const char* name;
        const char* core;
        const char* behaviour;
        const char* value;
        vless::VlessServer server;
        double wait_limit;
        std::string message;
    };
    const Case cases[] = {
        {"tunnel core never listens", "sing-box", "ORVANTIX_STANDIN_NO_LISTEN", "1", plain_server(),
         kBrief, "Движок VPN не ответил при запуске"},
        {"Xray core never listens", "xray", "ORVANTIX_STANDIN_NO_LISTEN", "1", xray_server(),
         kBrief, "Движок VPN не ответил при запуске"},
        {"tunnel core exits", "sing-box", "ORVANTIX_STANDIN_EXIT", "3", xray_server(), kLong,
         "Движок завершился при запуске. one two"},
        {"temporary core exits", "capability", "ORVANTIX_STANDIN_EXIT", "1", plain_server(), kLong,
         "Движок завершился при запуске. one two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.wait_limit = c.wait_limit;
        ScopedEnv only("ORVANTIX_STANDIN_FOR", c.core);
        ScopedEnv behaviour(c.behaviour, c.value);
        ScopedEnv print("ORVANTIX_STANDIN_PRINT", "one\ntwo\n");
        EXPECT_EQ(failure(c.server), c.message);
        expect_nothing_left();
        // The caller's stop afterwards finds nothing to do.
        engine.stop();
        expect_nothing_left();
    }
}

TEST_F(EngineCores, CancelledStartTakesEverythingDown) {
    engine.start(plain_server());
    ASSERT_TRUE(engine.is_running());

    // Set before the start: the earlier tunnel goes, and the core just started is closed again.
    auto cancel = std::make_shared<CancelEvent>();
    cancel->set();
    EXPECT_EQ(failure(xray_server(), {.cancel = cancel}), "Подключение отменено");
    expect_nothing_left();

    // Set from another thread while the tunnel core is slow to listen: the wait ends at once.
    ScopedEnv only("ORVANTIX_STANDIN_FOR", "sing-box");
    ScopedEnv late("ORVANTIX_STANDIN_LISTEN_DELAY_MS", "6000");
    cancel = std::make_shared<CancelEvent>();
    std::thread canceller([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->set();
    });
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(plain_server(), {.cancel = cancel}), "Подключение отменено");
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4));
    expect_nothing_left();
}

}  // namespace
}  // namespace orvantix::vpn_engine
