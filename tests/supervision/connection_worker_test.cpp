// The worker's schedule over hours of virtual time: back-off and rotation, resolver alternation,
// the failed-check limits, the failure-count reset, heartbeats, and what prepare, on_success and
// a new request do to a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "foundation/split_tunnel.h"
#include "supervision/connection_manager.h"
#include "supervisor_fakes.h"

namespace orvantix::connection_manager {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::eventually;
using testing::failed;
using testing::LogTail;
using testing::ok;
using testing::Rig;
using testing::server;
using testing::StartRecord;
using testing::TestClock;
using vless::VlessServer;

// Resolvers expected in `StartRecord::dns_server`: `P` on the first attempt, `A` on the next,
// alternating.
constexpr const char* P = "1.1.1.1";
constexpr const char* A = "8.8.8.8";
const std::string kUnreachable = "Сервер недоступен";

// Every start fails with kUnreachable until the n-th, which ends the request as a disconnect
// during the start would.
void fail_starts_until(Rig& rig, int last) {
    // The engine passes the start number `n`, counted from 1. `rig` is captured by reference, so
    // it must outlive every start.
    rig.engine->on_start([&rig, last](auto&, auto&, int n) {
        if (n == last) {
            // Disconnecting before the throw makes the interruption a cancel that ends the run,
            // not a failed attempt (compare InterruptionWithoutCancelIsAFailedAttempt).
            rig.manager->disconnect();
            throw InterruptedError();
        }
        throw OsError(kUnreachable);
    });
}

// Starts succeed until the n-th, which ends the request.
void succeed_until(Rig& rig, int last) {
    // Every other start returns normally, so its attempt goes on into the health loop.
    rig.engine->on_start([&rig, last](auto&, auto&, int n) {
        if (n == last) {
            rig.manager->disconnect();
            throw InterruptedError();
        }
    });
}

void wait_until_idle(Rig& rig) {
    ASSERT_TRUE(eventually([&] { return rig.phase() == "disconnected"; }));
    // Waiting for the phase alone could read the heartbeats before the idle, not-connected one is
    // recorded.
    ASSERT_TRUE(eventually([&] {
        const auto beats = rig.heartbeat->beats();
        return !beats.empty() && !beats.back().connected;
    }));
}

std::vector<double> offsets(const std::vector<StartRecord>& starts) {
    std::vector<double> out;
    for (const auto& s : starts) {
        // Each value is seconds of virtual time since `TestClock::kStart`.
        out.push_back(s.at - TestClock::kStart);
    }
    return out;
}

template <typename F>
auto each(const std::vector<StartRecord>& starts, F f) {
    // `f(starts[0])` sits only in `decltype`, which is unevaluated, so an empty `starts` is fine.
    std::vector<decltype(f(starts[0]))> out;
    for (const auto& s : starts) {
        out.push_back(f(s));
    }
    return out;
}

MATCHER_P(Near, expected, "") {
    // A tolerance for offsets built from fractional steps, such as 30.4 from repeated 0.2 s gaps.
    return std::abs(arg - expected) < 1e-6;
}

std::vector<::testing::Matcher<double>> near_all(const std::vector<double>& values) {
    std::vector<::testing::Matcher<double>> out;
    for (double v : values) {
        out.push_back(Near(v));
    }
    return out;
}

// With scale 1, the gaps double from 2 s and stop at 30 s: 2, 4, 8, 16, 30, 30, 30, giving 0, 2,
// 6, 14, 30, 60, 90, 120. Scale 0.5 halves each gap, giving 1, 2, 4, 8, 15, 15, 15.
TEST(Schedule, SingleServerBacksOffAndAlternatesResolvers) {
    struct Case {
        double retry_scale;
        std::vector<double> times;
    };
    for (const Case& c :
         {Case{1, {0, 2, 6, 14, 30, 60, 90, 120}}, Case{0.5, {0, 1, 3, 7, 15, 30, 45, 60}}}) {
        Rig rig;
        // Seven failed starts, then the eighth cancels, so eight starts are recorded.
        fail_starts_until(rig, 8);
        ManagerOptions o = rig.options();
        o.retry_scale = c.retry_scale;
        rig.start(o);
        rig.manager->connect(server("one.example"), true);
        wait_until_idle(rig);

        const auto starts = rig.engine->starts();
        EXPECT_THAT(offsets(starts), ElementsAreArray(near_all(c.times))) << c.retry_scale;
        EXPECT_THAT(each(starts, [](const StartRecord& s) { return s.dns_server; }),
                    ElementsAre(P, A, P, A, P, A, P, A));
        // Only the request's first attempt shows "connecting"; every retry shows "reconnecting".
        EXPECT_THAT(
            each(starts, [](const StartRecord& s) { return s.state["phase"].get<std::string>(); }),
            ElementsAre("connecting", "reconnecting", "reconnecting", "reconnecting",
                        "reconnecting", "reconnecting", "reconnecting", "reconnecting"));
        for (const auto& s : starts) {
            EXPECT_EQ(s.server, "one.example");
            EXPECT_EQ(s.state["candidate"], 1);
            EXPECT_EQ(s.state["candidates"], 1);
        }
        // The engine is stopped after each failed attempt and once the run is over.
        EXPECT_EQ(rig.engine->stops(), 8);
        if (c.retry_scale == 1) {
            // Heartbeats come due before an attempt too: at the attempt 90 s in.
            const auto beats = rig.heartbeat->beats();
            // Three beats: at the run's start, at the attempt 90 s in, and the idle one.
            ASSERT_EQ(beats.size(), 3u);
            EXPECT_TRUE(beats[0].connected);
            EXPECT_DOUBLE_EQ(beats[1].at - TestClock::kStart, 90);
            EXPECT_TRUE(beats[1].connected);
            EXPECT_FALSE(beats[2].connected);
        }
    }
}

// Candidates are tried 0.2 s apart within a round, with 30 s before the next round: 0, 0.2, 0.4,
// then 30.4. The resolver alternates across all attempts, not per round.
TEST(Schedule, RegionRotatesOverItsCandidates) {
    Rig rig;
    fail_starts_until(rig, 7);
    rig.start();
    rig.manager->connect(server("a.example"), false,
                         {server("a.example"), server("b.example"), server("c.example")}, "DE");
    wait_until_idle(rig);

    const auto starts = rig.engine->starts();
    EXPECT_THAT(offsets(starts), ElementsAreArray(near_all({0, 0.2, 0.4, 30.4, 30.6, 30.8, 60.8})));
    EXPECT_THAT(each(starts, [](const StartRecord& s) { return s.server; }),
                ElementsAre("a.example", "b.example", "c.example", "a.example", "b.example",
                            "c.example", "a.example"));
    EXPECT_THAT(each(starts, [](const StartRecord& s) { return s.state["candidate"].get<int>(); }),
                ElementsAre(1, 2, 3, 1, 2, 3, 1));
    EXPECT_THAT(each(starts, [](const StartRecord& s) { return s.dns_server; }),
                ElementsAre(P, A, P, A, P, A, P));
    EXPECT_EQ(starts[0].state["phase"], "connecting");
    EXPECT_EQ(starts[1].state["phase"], "reconnecting");
    EXPECT_EQ(starts[0].state["region"], "DE");
    EXPECT_EQ(starts[0].state["candidates"], 3);
    EXPECT_EQ(rig.state()["region"], "DE");
}

// `prepare` runs once per request. Its returned list of two replaces the three candidates for the
// whole rotation.
TEST(Schedule, PrepareOrdersTheRegionOnce) {
    Rig rig;
    fail_starts_until(rig, 4);
    std::vector<std::vector<std::string>> asked;
    CancelEventPtr given;
    ManagerOptions o = rig.options();
    o.prepare = [&](const std::vector<VlessServer>& candidates, const CancelEventPtr& cancel,
                    const std::string& region) {
        asked.push_back({region});
        for (const auto& c : candidates) {
            asked.back().push_back(c.address);
        }
        // The cancel event is kept so the test can check below that it was set.
        given = cancel;
        rig.manager->snapshot();  // never called under the supervisor's lock
        return std::vector<VlessServer>{server("c.example"), server("a.example")};
    };
    rig.start(o);
    rig.manager->connect(server("a.example"), true,
                         {server("a.example"), server("b.example"), server("c.example")}, "DE");
    wait_until_idle(rig);

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_THAT(asked[0], ElementsAre("DE", "a.example", "b.example", "c.example"));
    const auto starts = rig.engine->starts();
    EXPECT_THAT(each(starts, [](const StartRecord& s) { return s.server; }),
                ElementsAre("c.example", "a.example", "c.example", "a.example"));
    // `candidates` counts the prepared list, not the one given to `connect`.
    EXPECT_EQ(starts[0].state["candidates"], 2);
    // The request's own event, set once the request was dropped.
    ASSERT_NE(given, nullptr);
    EXPECT_TRUE(given->is_set());
}

TEST(Schedule, BypassFlagChoosesTheLists) {
    for (const bool bypass : {true, false}) {
        Rig rig;
        fail_starts_until(rig, 1);
        rig.start();
        // The cancel on the first start ends the run, so one start records what the flag chose.
        rig.manager->connect(server("one.example"), bypass);
        wait_until_idle(rig);
        const auto lists = split_tunnel::bypass_lists(bypass);
        const StartRecord start = rig.engine->starts().at(0);
        EXPECT_EQ(start.domains, lists.domains.size());
        EXPECT_EQ(start.processes, lists.processes);
        // The bypass lists' domains reach the engine only when bypass is true.
        EXPECT_EQ(start.domains == 0, !bypass);
    }
}

// Each case lists checks up to the one that ends the attempt. A region attempt ends on its first
// failure before any pass, and after a pass on three failures in a row. A single server needs
// three in a row, with a pass resetting the count. A crashed engine ends it on the first failure.
TEST(HealthLoop, FailedChecksThatEndAnAttempt) {
    enum Check { kPass, kFail };
    struct Case {
        const char* name;
        std::string region;
        std::vector<Check> checks;  // the last one ends the attempt
        bool engine_stopped = false;
    };
    const Case cases[] = {
        {"region before its first pass", "DE", {kFail}},
        {"region after a pass", "DE", {kPass, kFail, kFail, kFail}},
        {"single server, a pass resets the count", "", {kFail, kFail, kPass, kFail, kFail, kFail}},
        {"engine stopped", "", {kFail}, true},
    };
    for (const Case& c : cases) {
        Rig rig;
        succeed_until(rig, 2);
        for (const Check check : c.checks) {
            rig.health->push(check == kPass ? ok(30) : failed("Сервер не передаёт данные"));
        }
        rig.engine->set_crashed(c.engine_stopped);
        rig.start();
        rig.manager->connect(server("a.example"), false,
                             c.region.empty() ? std::vector<VlessServer>{}
                                              : std::vector<VlessServer>{server("a.example")},
                             c.region);
        wait_until_idle(rig);
        EXPECT_EQ(rig.health->calls(), static_cast<int>(c.checks.size())) << c.name;
        // Two starts: the attempt ended by the checks, then the second start, which cancels.
        EXPECT_EQ(rig.engine->starts().size(), 2u) << c.name;
    }
}

TEST(HealthLoop, LongHealthyRunResetsTheFailureCount) {
    struct Case {
        int passes;
        double third_start;  // virtual seconds
        const char* dns;
    };
    // The first start fails (count 1); the second is up at 2 s with checks every 6 s. A pass
    // 30 s after the loop began (the 6th) resets the count, so three failures then give count
    // 1 again: a 2 s delay and the alternate resolver; without it, count 2: 4 s, primary.
    for (const Case& c : {Case{6, 52, A}, Case{5, 48, P}}) {
        Rig rig;
        // The first start fails and the third cancels; only the second runs the health loop.
        rig.engine->on_start([&rig](auto&, auto&, int n) {
            if (n == 1) {
                throw OsError(kUnreachable);
            }
            if (n == 3) {
                rig.manager->disconnect();
                throw InterruptedError();
            }
        });
        // With 6 passes, checks run at 2 s through 32 s and failures at 38, 44 and 50 s, so 50 + 2
        // = 52 s. With 5, failures come at 32, 38 and 44 s, and 44 + 4 = 48 s.
        for (int i = 0; i < c.passes; ++i) {
            rig.health->push(ok(30));
        }
        for (int i = 0; i < 3; ++i) {
            rig.health->push(failed("Сервер не передаёт данные"));
        }
        rig.start();
        rig.manager->connect(server("one.example"), false);
        wait_until_idle(rig);
        const auto starts = rig.engine->starts();
        ASSERT_EQ(starts.size(), 3u);
        EXPECT_DOUBLE_EQ(starts[2].at - TestClock::kStart, c.third_start) << c.passes;
        EXPECT_EQ(starts[2].dns_server, c.dns) << c.passes;
        EXPECT_EQ(starts[2].state["phase"], "reconnecting");
    }
}

// A heartbeat goes out at the start, then at the first check at or after one heartbeat interval
// since the last beat. For example, with 7 s checks and 30 s: 35, then 65 rounds up to 70, then
// 105, 140, 175.
TEST(HealthLoop, HeartbeatsWhileConnected) {
    struct Case {
        double interval;
        double heartbeat_interval;
        std::vector<double> at;
    };
    for (const Case& c : {Case{6, 90, {0, 90, 180}}, Case{7, 30, {0, 35, 70, 105, 140, 175}}}) {
        Rig rig;
        rig.health->otherwise([&rig] {
            // The first check at or after 200 s requests the disconnect, yet still reports a pass.
            if (rig.clock->now() >= TestClock::kStart + 200) {
                rig.manager->disconnect();
            }
            return ok(20);
        });
        ManagerOptions o = rig.options();
        o.interval = c.interval;
        o.heartbeat_interval = c.heartbeat_interval;
        rig.start(o);
        rig.manager->connect(server("one.example"), false);
        wait_until_idle(rig);
        auto beats = rig.heartbeat->beats();
        ASSERT_FALSE(beats.back().connected);
        beats.pop_back();
        std::vector<double> at;
        for (const auto& b : beats) {
            EXPECT_TRUE(b.connected);
            at.push_back(b.at - TestClock::kStart);
        }
        EXPECT_THAT(at, ElementsAreArray(near_all(c.at))) << c.heartbeat_interval;
    }
}

// Twelve passes run every 6 s from 0 to 66 s. A quality line is logged at the first check, a
// minute later at 60 s, and at 72 s when the verdict changes.
TEST(HealthLoop, QualityLineAtFirstCheckOnChangeAndEveryMinute) {
    Rig rig;
    for (int i = 0; i < 12; ++i) {  // 0 s to 66 s
        rig.health->push(ok(40));
    }
    rig.health->push(failed("Сервер не передаёт данные"));  // 72 s: the verdict changes
    rig.health->push([&rig] {
        rig.manager->disconnect();
        return failed("x");
    });
    const LogTail log;
    rig.start();
    rig.manager->connect(server("one.example"), false);
    wait_until_idle(rig);
    std::vector<std::string> quality;
    for (const auto& line : log.lines()) {
        if (line.find("Качество VPN") != std::string::npos) {
            quality.push_back(line);
        }
    }
    // The check that saw the cancel is not recorded.
    const std::string good = "INFO Качество VPN: good; HTTPS=40 мс; обычно=40 мс; проверка={}";
    ASSERT_EQ(quality.size(), 3u);
    EXPECT_EQ(quality[0], good);
    EXPECT_EQ(quality[1], good);
    EXPECT_THAT(quality[2], ::testing::StartsWith("INFO Качество VPN: "));
    // A failed check has no time, while the typical value stays at 40.
    EXPECT_THAT(quality[2], ::testing::HasSubstr("; HTTPS=None мс; обычно=40 мс; проверка={}"));
    EXPECT_NE(quality[2], good);
}

// `on_success` fires after an attempt's first pass only. A region's second attempt moves on to
// b.example, while a single server repeats a.example.
TEST(Callbacks, OnSuccessOncePerAttempt) {
    struct Case {
        std::string region;
        std::vector<VlessServer> candidates;
    };
    for (const Case& c : {Case{"", {}}, Case{"DE", {server("a.example"), server("b.example")}}}) {
        Rig rig;
        succeed_until(rig, 3);
        // Attempt 1: two passes, then it fails; attempt 2: one pass, then it fails.
        for (const bool pass : {true, true, false, false, false, true, false, false, false}) {
            rig.health->push(pass ? ok(30) : failed("Сервер не передаёт данные"));
        }
        std::vector<std::pair<std::string, std::string>> calls;
        ManagerOptions o = rig.options();
        o.on_success = [&](const std::string& region, const VlessServer& s) {
            // Reading the snapshot inside the callback would block if the callback ran under the
            // supervisor's lock.
            rig.manager->snapshot();
            calls.emplace_back(region, s.address);
        };
        rig.start(o);
        rig.manager->connect(server("a.example"), false, c.candidates, c.region);
        wait_until_idle(rig);
        const std::string second = c.region.empty() ? "a.example" : "b.example";
        EXPECT_THAT(calls, ElementsAre(std::pair{c.region, std::string("a.example")},
                                       std::pair{c.region, second}));
    }
}

// An exception from `on_success` fails the attempt: it is logged as a warning and retried 2 s
// later as "reconnecting".
TEST(Callbacks, FailingOnSuccessFailsTheAttempt) {
    Rig rig;
    succeed_until(rig, 2);
    rig.health->push(ok(30));
    ManagerOptions o = rig.options();
    o.on_success = [](const std::string&, const VlessServer&) {
        throw OsError("Не удалось сохранить настройки");
    };
    const LogTail log;
    rig.start(o);
    rig.manager->connect(server("one.example"), false);
    wait_until_idle(rig);
    EXPECT_TRUE(log.contains("WARNING Соединение прервано: Не удалось сохранить настройки"));
    const auto starts = rig.engine->starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_DOUBLE_EQ(starts[1].at - TestClock::kStart, 2);
    EXPECT_EQ(starts[1].state["phase"], "reconnecting");
}

// An empty or throwing `prepare` ends the request in "error" with a generic detail and a log
// entry. A disconnect during `prepare` ends it quietly in "disconnected". No engine start happens
// in any case.
TEST(Callbacks, PrepareThatEndsTheRequest) {
    struct Case {
        const char* name;
        std::function<std::vector<VlessServer>(Rig&)> prepare;
        const char* phase;
        const char* logged;  // nullptr: nothing
    };
    const Case cases[] = {
        {"empty list", [](Rig&) { return std::vector<VlessServer>{}; }, "error",
         "В выбранном регионе больше нет серверов"},
        {"raises", [](Rig&) -> std::vector<VlessServer> { throw OsError("Нет интерфейса"); },
         "error", "Нет интерфейса"},
        {"cancelled",
         [](Rig& rig) {
             rig.manager->disconnect();
             return std::vector<VlessServer>{server("a.example")};
         },
         "disconnected", nullptr},
    };
    for (const Case& c : cases) {
        Rig rig;
        ManagerOptions o = rig.options();
        // `c` is captured by reference; `cases` outlives every run in the loop.
        o.prepare = [&rig, &c](auto&, auto&, auto&) { return c.prepare(rig); };
        const LogTail log;
        rig.start(o);
        rig.manager->connect(server("a.example"), false, {server("a.example")}, "DE");
        // The idle heartbeat is recorded before the worker's idle pass turns "disconnecting"
        // into "disconnected": wait for both.
        ASSERT_TRUE(eventually([&] {
            return rig.heartbeat->beats().size() == 2 && rig.phase() == c.phase;
        })) << c.name;
        const Json st = rig.state();
        EXPECT_EQ(st["desired"], false) << c.name;
        EXPECT_TRUE(rig.engine->starts().empty()) << c.name;
        if (c.logged != nullptr) {
            EXPECT_EQ(st["detail"], "Не удалось запустить VPN. Проверьте журнал приложения.");
            ASSERT_TRUE(eventually([&] { return log.contains(c.logged); })) << c.name;
            EXPECT_TRUE(log.contains("ERROR Ошибка управления соединением")) << c.name;
        }
    }
}

TEST(Callbacks, PrepareIsForRegionsOnly) {
    Rig rig;
    fail_starts_until(rig, 1);
    int prepared = 0;
    ManagerOptions o = rig.options();
    o.prepare = [&](auto& candidates, auto&, auto&) {
        ++prepared;
        return candidates;
    };
    rig.start(o);
    // Candidates without a region: `prepare` must not be called.
    rig.manager->connect(server("one.example"), false, {server("a.example")});
    wait_until_idle(rig);
    EXPECT_EQ(prepared, 0);
    // Candidates without a region are still the list the run uses.
    EXPECT_EQ(rig.engine->starts().at(0).server, "a.example");
}

// An interruption with no prior disconnect counts as a failed attempt, retried after 2 s. The
// second start disconnects first, so its interruption ends the run.
TEST(Failures, InterruptionWithoutCancelIsAFailedAttempt) {
    Rig rig;
    rig.engine->on_start([&rig](auto&, auto&, int n) {
        if (n == 2) {
            rig.manager->disconnect();
        }
        throw InterruptedError();
    });
    const LogTail log;
    rig.start();
    rig.manager->connect(server("one.example"), false);
    wait_until_idle(rig);
    const auto starts = rig.engine->starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_DOUBLE_EQ(starts[1].at - TestClock::kStart, 2);
    EXPECT_EQ(starts[1].state["phase"], "reconnecting");
    // One run: one heartbeat at its start, one when it fell idle.
    EXPECT_EQ(rig.heartbeat->beats().size(), 2u);
    EXPECT_TRUE(log.contains("WARNING Соединение прервано: Подключение отменено"));
}

TEST(Failures, FailingIdleHeartbeatIsLoggedAndTheWorkerGoesOn) {
    Rig rig;
    rig.heartbeat->push(true);
    // The idle heartbeat throws; the error is logged and the worker keeps serving requests.
    rig.heartbeat->push(
        std::function<bool()>([]() -> bool { throw OsError("Нет соединения с сервисом"); }));
    succeed_until(rig, 1);
    const LogTail log;
    rig.start();
    rig.manager->connect(server("one.example"), false);
    ASSERT_TRUE(eventually([&] { return rig.heartbeat->beats().size() == 2; }));

    // The worker survived its end of run and serves the next request.
    rig.manager->connect(server("two.example"), false);
    ASSERT_TRUE(eventually([&] { return rig.engine->starts().size() == 2; }));
    EXPECT_EQ(rig.engine->starts()[1].server, "two.example");
    ASSERT_TRUE(eventually(
        [&] { return log.contains("ERROR Не удалось сообщить сервису об отключении"); }));
    EXPECT_TRUE(log.contains("Нет соединения с сервисом"));
}

// 200 two-byte letters. Cutting to 180 characters, not bytes, keeps the detail valid UTF-8, so
// `dump` does not throw.
TEST(Failures, DetailIsCutTo180Characters) {
    Rig rig(/*automatic_clock=*/false);
    std::string message;
    for (int i = 0; i < 200; ++i) {
        message += "ж";
    }
    rig.engine->on_start([&](auto&, auto&, int) { throw RuntimeFailure(message); });
    rig.start();
    rig.manager->connect(server("one.example"), false);
    ASSERT_TRUE(eventually([&] { return rig.phase() == "reconnecting"; }));
    const std::string detail = rig.state()["detail"].get<std::string>();
    EXPECT_EQ(detail, message.substr(0, 180 * 2));  // two bytes a letter
    EXPECT_NO_THROW(json::dump(rig.state()));
}

// During the first run's first check, a new request arrives. That check's pass is dropped: no
// `on_success` for one.example, and the state comes from the second run's 26 ms check. No
// not-connected heartbeat is sent between the runs.
TEST(Requests, NewConnectReplacesARunningOne) {
    Rig rig;
    bool replaced = false;
    rig.health->push([&] {
        // The first request's check passes, but a new request came meanwhile.
        rig.manager->connect(server("two.example"), false);
        replaced = true;
        return ok(25);
    });
    rig.health->push(ok(26));
    std::vector<std::string> succeeded;
    ManagerOptions o = rig.options();
    o.on_success = [&](const std::string&, const VlessServer& s) {
        succeeded.push_back(s.address);
    };
    rig.start(o);
    rig.manager->connect(server("one.example"), false);
    ASSERT_TRUE(eventually([&] { return rig.phase() == "connected"; }));
    const Json st = rig.state();
    EXPECT_EQ(st["active_server"], server_key(server("two.example")));
    EXPECT_EQ(st["ms"], 26);
    EXPECT_TRUE(replaced);
    EXPECT_THAT(succeeded, ElementsAre("two.example"));

    const auto starts = rig.engine->starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].server, "two.example");
    EXPECT_EQ(rig.engine->stops(), 1);
    // No heartbeat marked not connected between the runs.
    const auto beats = rig.heartbeat->beats();
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_TRUE(beats[0].connected);
    EXPECT_TRUE(beats[1].connected);
}

}  // namespace
}  // namespace orvantix::connection_manager
