// The supervisor's state record as the page reads it: the snapshot rules, and the phases a
// request goes through, each with its exact keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "supervision/connection_manager.h"
#include "supervisor_fakes.h"

namespace orvantix::connection_manager {
namespace {

using detail::make_snapshot;
using json::Json;
using testing::eventually;
using testing::failed;
using testing::Gate;
using testing::LogTail;
using testing::ok;
using testing::Rig;
using testing::server;
using testing::TestClock;

// The record as the manager publishes it before any request. `make_snapshot` adds the quality keys
// and replaces `retry_at` with `retry_in`.
constexpr const char* kInitial =
    R"({"phase": "disconnected", "connected": false, "desired": false, "ms": null, )"
    R"("active_server": null, "detail": "", "retry_in": 0})";

TEST(Snapshot, RetryInAndQualityFields) {
    const Json initial = json::parse(kInitial);
    // With no `connected` flag, the snapshot appends quality "unknown", null times, zero samples
    // and an empty probe after the seven base keys.
    EXPECT_EQ(json::dump(make_snapshot(initial, 5)),
              R"({"phase": "disconnected", "connected": false, "desired": false, "ms": null, )"
              R"("active_server": null, "detail": "", "retry_in": 0, "quality": "unknown", )"
              R"("typical_ms": null, "peak_ms": null, "quality_samples": 0, "probe": {}})");

    struct Case {
        double retry_at;
        std::int64_t retry_in;
    };
    // These cases expect `retry_at` minus now to be rounded half to even and floored at 0. For
    // example, 2.5 gives 2, 3.5 gives 4, 0.4 gives 0, and a past time or 0 gives 0.
    for (const Case c : {Case{102.5, 2}, Case{103.5, 4}, Case{99, 0}, Case{100.4, 0}, Case{0, 0}}) {
        Json state = initial;
        state["retry_at"] = c.retry_at;
        const Json snap = make_snapshot(state, 100);
        EXPECT_EQ(snap["retry_in"], c.retry_in) << c.retry_at;
        EXPECT_FALSE(snap.contains("retry_at"));
        // retry_in keeps its seventh place.
        EXPECT_EQ(std::next(snap.begin(), 6).key(), "retry_in");
    }

    Json degraded = initial;
    degraded["phase"] = "degraded";
    // The "degraded" phase alone yields quality "unavailable", even though `connected` is false.
    EXPECT_EQ(make_snapshot(degraded, 0)["quality"], "unavailable");

    // Connected: the record's own quality keys and their places, after the attempt's keys.
    Json connected = initial;
    connected["connected"] = true;
    connected["phase"] = "connected";
    connected["region"] = "DE";
    connected["candidate"] = 2;
    connected["candidates"] = 3;
    connected["quality"] = "good";
    connected["typical_ms"] = 40;
    connected["peak_ms"] = 55;
    connected["quality_samples"] = 4;
    connected["probe"] = {{"target", "x"}};
    connected["retry_at"] = 0;
    // The attempt keys (region, candidate, candidates) come after `retry_in` and before the
    // quality keys. While connected, the record's own quality values pass through unchanged.
    EXPECT_EQ(json::dump(make_snapshot(connected, 0)),
              R"({"phase": "connected", "connected": true, "desired": false, "ms": null, )"
              R"("active_server": null, "detail": "", "retry_in": 0, "region": "DE", )"
              R"("candidate": 2, "candidates": 3, "quality": "good", "typical_ms": 40, )"
              R"("peak_ms": 55, "quality_samples": 4, "probe": {"target": "x"}})");
    // The same record no longer connected: the quality keys keep their places, reset.
    connected["connected"] = false;
    // Only the `connected` flag differs from the previous case, yet every quality value is reset
    // to its default.
    EXPECT_EQ(json::dump(make_snapshot(connected, 0)),
              R"({"phase": "connected", "connected": false, "desired": false, "ms": null, )"
              R"("active_server": null, "detail": "", "retry_in": 0, "region": "DE", )"
              R"("candidate": 2, "candidates": 3, "quality": "unknown", "typical_ms": null, )"
              R"("peak_ms": null, "quality_samples": 0, "probe": {}})");
}

// One single-server request driven step by step: every phase and what it shows.
TEST(StateTable, EveryPhaseOfOneRequest) {
    // With a manual clock, virtual time moves only on `advance`, so each health-check interval
    // ends when the test says.
    Rig rig(/*automatic_clock=*/false);
    Gate started;
    // The idle heartbeat waits, so that "disconnecting" stays until the test lets the worker on.
    Gate idle_beat;
    // The first heartbeat keeps the sign-in. The second, the idle one after disconnect, blocks
    // until `idle_beat` opens.
    rig.heartbeat->push(true);
    rig.heartbeat->push([&] { return idle_beat.wait(); });
    // Only the first start blocks, so the published attempt can be checked while it is still
    // "connecting".
    rig.engine->on_start([&](auto&, auto&, int n) {
        if (n == 1) {
            started.wait();
        }
    });
    ManagerOptions options = rig.options();
    // Six seconds between checks, matching each `advance(6)` below.
    options.interval = 6;
    rig.start(options);
    EXPECT_EQ(json::dump(rig.state()), json::dump(make_snapshot(json::parse(kInitial), 0)));

    const auto s = server("one.example");
    const std::string key = server_key(s);
    rig.manager->connect(s, true);
    // `connect` publishes "connecting" and `desired` on the calling thread, before the worker
    // picks the request up.
    Json st = rig.state();
    EXPECT_EQ(st["phase"], "connecting");
    EXPECT_EQ(st["desired"], true);
    EXPECT_EQ(st["detail"], "Проверяем соединение…");

    // Blocked in the engine's start: the attempt is published.
    ASSERT_TRUE(eventually([&] { return rig.engine->starts().size() == 1; }));
    // `active_server` may appear after the start is recorded, so it gets its own wait.
    ASSERT_TRUE(eventually([&] { return rig.state()["active_server"] == key; }));
    st = rig.state();
    EXPECT_EQ(st["phase"], "connecting");
    EXPECT_EQ(st["region"], "");
    EXPECT_EQ(st["candidate"], 1);
    EXPECT_EQ(st["candidates"], 1);

    // The check result is queued before the start is released, so the first check sees 42 ms.
    rig.health->push(ok(42));
    started.open();
    ASSERT_TRUE(eventually([&] { return rig.phase() == "connected"; }));
    // One sample of 42 ms gives typical and peak 42 and the quality "good".
    EXPECT_EQ(json::dump(rig.state()),
              R"({"phase": "connected", "connected": true, "desired": true, "ms": 42, )"
              R"("active_server": ")" +
                  key +
                  R"(", "detail": "", "retry_in": 0, "region": "", "candidate": 1, )"
                  R"("candidates": 1, "quality": "good", "typical_ms": 42, "peak_ms": 42, )"
                  R"("quality_samples": 1, "probe": {}})");

    // Three failed checks in a row end the attempt; each shows "degraded".
    for (int i = 1; i <= 3; ++i) {
        // The result is pushed only once the worker sleeps its i-th interval, so the advanced
        // check consumes exactly that result.
        ASSERT_TRUE(eventually([&] { return rig.clock->waits() == i; }));
        rig.health->push(failed("Сервер не передаёт данные"));
        rig.clock->advance(6);
        if (i < 3) {
            ASSERT_TRUE(eventually([&] { return rig.clock->waits() == i + 1; }));
            // Wait for the next sleep as well, so the degraded state read below is already
            // published.
            ASSERT_TRUE(eventually([&] { return rig.phase() == "degraded"; }));
            st = rig.state();
            EXPECT_EQ(st["detail"], "Сервер не передаёт данные. Проверяем повторно…");
            EXPECT_EQ(st["connected"], false);
            EXPECT_EQ(st["ms"], nullptr);
            EXPECT_EQ(st["active_server"], key);
            EXPECT_EQ(st["quality"], "unavailable");
            EXPECT_EQ(st["quality_samples"], 0);
        }
    }
    // The third failure ends the attempt: the detail loses its retry suffix and `active_server` is
    // cleared.
    ASSERT_TRUE(eventually([&] { return rig.phase() == "reconnecting"; }));
    st = rig.state();
    EXPECT_EQ(st["detail"], "Сервер не передаёт данные");
    EXPECT_EQ(st["active_server"], nullptr);
    EXPECT_EQ(st["desired"], true);
    // A 2 s back-off is pending. After one virtual second, `retry_in` reads 1.
    EXPECT_EQ(st["retry_in"], 2);
    rig.clock->advance(1);
    EXPECT_EQ(rig.state()["retry_in"], 1);
    // The engine was stopped once, after the failed attempt.
    EXPECT_EQ(rig.engine->stops(), 1);

    rig.manager->disconnect();
    st = rig.state();
    EXPECT_EQ(st["phase"], "disconnecting");
    EXPECT_EQ(st["detail"], "Отключаем VPN…");
    EXPECT_EQ(st["desired"], false);
    EXPECT_EQ(st["retry_in"], 0);
    // The second, not-connected heartbeat is recorded while it blocks, so the phase stays
    // "disconnecting".
    ASSERT_TRUE(eventually([&] { return rig.heartbeat->beats().size() == 2; }));
    EXPECT_FALSE(rig.heartbeat->beats()[1].connected);
    EXPECT_EQ(rig.phase(), "disconnecting");
    idle_beat.open();
    ASSERT_TRUE(eventually([&] { return rig.phase() == "disconnected"; }));
    st = rig.state();
    EXPECT_EQ(st["detail"], "");
    EXPECT_EQ(st["active_server"], nullptr);
    // The last attempt's position stays.
    EXPECT_EQ(st["candidate"], 1);
}

TEST(StateTable, UnexpectedFailureEndsInError) {
    Rig rig;
    // An error type the worker does not expect ends the request in "error" with a generic detail;
    // its message goes only to the log.
    rig.engine->on_start([](auto&, auto&, int) { throw TypeError("kein Wert"); });
    rig.start();
    const LogTail log;
    rig.manager->connect(server("one.example"), false);
    ASSERT_TRUE(eventually([&] { return rig.phase() == "error"; }));
    const Json st = rig.state();
    EXPECT_EQ(st["detail"], "Не удалось запустить VPN. Проверьте журнал приложения.");
    EXPECT_EQ(st["desired"], false);
    EXPECT_EQ(st["connected"], false);
    // The run's end-of-run publication is dropped: the request is no longer current.
    EXPECT_EQ(st["active_server"], server_key(server("one.example")));
    ASSERT_TRUE(eventually([&] { return log.contains("ERROR Ошибка управления соединением"); }));
    EXPECT_TRUE(log.contains("kein Wert"));
    ASSERT_TRUE(eventually([&] { return rig.heartbeat->beats().size() == 2; }));
    EXPECT_FALSE(rig.heartbeat->beats()[1].connected);
    // No retry follows an unexpected failure: exactly one start.
    EXPECT_EQ(rig.engine->starts().size(), 1u);
}

TEST(StateTable, LostSignInEndsTheRequest) {
    // Asked at the start, and asked again once the heartbeat interval has passed.
    for (const int false_at : {1, 2}) {
        Rig rig;
        // Heartbeats before `false_at` keep the sign-in; the one at `false_at` reports it lost.
        for (int i = 1; i < false_at; ++i) {
            rig.heartbeat->push(true);
        }
        rig.heartbeat->push(false);
        rig.health->otherwise([] { return ok(10); });
        rig.start();
        rig.manager->connect(server("one.example"), false);
        // `false_at` + 1 beats: the failing heartbeat plus the idle one sent as the run ends.
        ASSERT_TRUE(eventually([&] { return rig.heartbeat->beats().size() == false_at + 1u; }));
        const Json st = rig.state();
        EXPECT_EQ(st["phase"], "disconnected");
        EXPECT_EQ(st["detail"], "Сессия завершена. Войдите снова.");
        EXPECT_EQ(st["desired"], false);
        EXPECT_EQ(st["connected"], false);
        EXPECT_EQ(st["active_server"], nullptr);
        EXPECT_FALSE(rig.heartbeat->beats().back().connected);
        // A sign-in lost at the start prevents any engine start. Lost at the second heartbeat, the
        // run had started once.
        EXPECT_EQ(rig.engine->starts().size(), false_at == 1 ? 0u : 1u);
    }
}

TEST(StateTable, DisconnectWithoutARequest) {
    // Truly idle: nothing runs and no heartbeat is sent.
    {
        Rig rig;
        rig.start();
        rig.manager->disconnect();
        rig.manager->close();
        // No request was made, so disconnect and close send no heartbeat.
        EXPECT_TRUE(rig.heartbeat->beats().empty());
        EXPECT_EQ(rig.engine->stops(), 1);  // the worker's last act only
    }
    // Between requests (the sign-in was lost; the worker is held in its idle heartbeat):
    // "disconnecting" shows at once and stays until the worker's next idle pass.
    Rig rig;
    Gate idle_beat;
    // The first heartbeat ends the request before any start; the second is the held idle
    // heartbeat.
    rig.heartbeat->push(false);
    rig.heartbeat->push([&] { return idle_beat.wait(); });
    rig.start();
    rig.manager->connect(server("one.example"), false);
    ASSERT_TRUE(eventually([&] { return rig.heartbeat->beats().size() == 2; }));
    EXPECT_EQ(rig.state()["detail"], "Сессия завершена. Войдите снова.");
    rig.manager->disconnect();
    Json st = rig.state();
    EXPECT_EQ(st["phase"], "disconnecting");
    EXPECT_EQ(st["detail"], "Отключаем VPN…");
    idle_beat.open();
    // An empty detail marks the end of the worker's idle pass.
    ASSERT_TRUE(eventually([&] { return rig.state()["detail"] == ""; }));
    st = rig.state();
    EXPECT_EQ(st["phase"], "disconnected");
    EXPECT_EQ(st["active_server"], nullptr);
    // The disconnect itself adds no heartbeat while the worker is already between requests.
    EXPECT_EQ(rig.heartbeat->beats().size(), 2u);
}

}  // namespace
}  // namespace orvantix::connection_manager
