// The tester with fake cores and a clock the test moves: when start runs a test and when it does
// nothing, a run that fails as a whole, cores that fail to close, the ports a run takes, merging,
// and the records the page sees.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "supervision/connection_manager.h"
#include "supervision/server_tester.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "tester_world.h"
#include "tunnel/core_support.h"
#include "tunnel/port_reservation.h"

namespace orvantix::server_tester::testing {
namespace {

namespace fs = std::filesystem;
using connection_manager::server_key;
using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A core that is ready at once and may fail to close.
class FakeCore : public vpn_engine::TunnelCore {
  public:
    // Keeps a reference to the shared `closed` list, so that list must outlive the core; `Fakes`
    // owns both the list and every core it hands out.
    FakeCore(std::vector<std::string>& closed, std::string name, bool close_fails)
        : closed_(closed), name_(std::move(name)), close_fails_(close_fails) {}
    bool running() override { return true; }
    // Returns at once, so the tester sees the core as ready without any port being opened.
    void wait_port(int, const CancelEvent&, double) override {}
    // The name is recorded before the throw, so a core whose close fails still shows up in
    // `closed`, in the order the tester asked.
    void close() override {
        closed_.push_back(name_);
        if (close_fails_) {
            throw OsError("cannot close " + name_);
        }
    }

  private:
    std::vector<std::string>& closed_;
    std::string name_;
    bool close_fails_;
};

// The tester's world without cores or network: an interface that can fail or hold the run, fake
// cores, ports from a list, a log file and a clock.
class Fakes {
  public:
    // Each hook captures `this`, so a `Fakes` must outlive every tester built from its hooks.
    TesterHooks hooks() {
        TesterHooks h;
        // Counts each lookup and wakes `wait_lookups` before blocking, so a test can tell that a
        // run has reached this point even while `hold_interface` keeps it there; only after
        // release does `interface_fails` end the run with a throw.
        h.physical_interface = [this] {
            std::unique_lock lock(mutex);
            ++lookups;
            changed.notify_all();
            changed.wait(lock, [this] { return !hold_interface; });
            if (interface_fails) {
                throw OsError("Нет доступного сетевого подключения");
            }
            return network_interface::NetworkInterface{2, "eth-test", 0};
        };
        h.singbox_path = [] { return fs::path("/fake/sing-box"); };
        h.xray_path = [] { return fs::path("/fake/xray"); };
        // Hands out queued ports first, then real free ones, so a test can feed repeats and see
        // how the run deals with a port it already holds.
        h.free_local_port = [this] {
            if (ports.empty()) {
                return vpn_engine::free_local_port();
            }
            const int port = ports.front();
            ports.pop_front();
            return port;
        };
        // Records each core's name and config for the assertions; `close_fails` picks which fake
        // core will throw on close.
        h.start_core = [this](const fs::path&, const Json& config,
                              const std::string& name) -> std::unique_ptr<vpn_engine::TunnelCore> {
            started.push_back(name);
            documents[name] = config;
            // Sampled while a core is being started, so it shows whether port 5000 is reserved
            // during the run; each start overwrites it, so the last core started decides.
            reserved_while_running = vpn_engine::port_reserved(5000);
            return std::make_unique<FakeCore>(closed, name, close_fails.contains(name));
        };
        h.log = [this]() -> runtime_support::Logger& { return log; };
        // Read from the run's thread while the test writes it, hence the atomic clock.
        h.now = [this] { return clock.load(); };
        return h;
    }

    // The flag changes under the lock before the notify, so a lookup blocked in its wait cannot
    // miss the release.
    void release_interface() {
        {
            std::lock_guard lock(mutex);
            hold_interface = false;
        }
        changed.notify_all();
    }

    int lookup_count() {
        std::lock_guard lock(mutex);
        return lookups;
    }

    // Bounded at 20 seconds; a timeout returns false, so an ASSERT fails instead of the test
    // hanging.
    bool wait_lookups(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return lookups >= count; });
    }

    ::orvantix::testing::TempDir dir;
    runtime_support::Logger log{
        "orvantix.client",
        std::make_unique<runtime_support::RotatingFileHandler>(dir.path() / "client.log")};
    std::mutex mutex;
    std::condition_variable changed;
    int lookups = 0;
    bool hold_interface = false;
    bool interface_fails = false;
    std::deque<int> ports;
    std::vector<std::string> started;
    std::map<std::string, Json> documents;
    std::vector<std::string> closed;
    std::set<std::string> close_fails;
    bool reserved_while_running = false;
    std::atomic<double> clock{1000.0};
};

// `fakes` is declared before `tester`, so it is built first and destroyed last, after the tester
// that holds its hooks.
class TesterTest : public ::testing::Test {
  protected:
    // Starts and waits for the run; whether a run took place.
    bool start_runs(const std::vector<vless::VlessServer>& servers, bool force = false) {
        // A rise in the lookup count is the sign that a run took place, since each run in these
        // tests asks for the interface, even with an empty list.
        const int before = fakes.lookup_count();
        tester.start(servers, force);
        EXPECT_TRUE(wait_idle(tester));
        return fakes.lookup_count() > before;
    }

    Fakes fakes;
    ServerTester tester{fakes.hooks()};
};

TEST_F(TesterTest, StartRepeatsNoRunOfTheSameServersWithinTheWindow) {
    // The window is 60 seconds from the last run's end: after the run at 1060, a start at 1119.9
    // (59.9 s later) is skipped and one at 1120 runs. A changed list, even one with a repeated
    // server, runs at once.
    fakes.interface_fails = true;  // every run ends at once, as a failed run
    const auto a = native_server("a.test");
    const auto b = native_server("b.test");
    struct Step {
        const char* name;
        double clock;
        std::vector<vless::VlessServer> servers;
        bool force;
        bool runs;
    };
    const Step steps[] = {
        {"first start", 1000, {a, b}, false, true},
        {"same servers within the window", 1059.9, {a, b}, false, false},
        {"forced", 1059.9, {a, b}, true, true},
        {"another order", 1060, {b, a}, false, true},
        {"one more", 1060, {b, a, a}, false, true},
        {"one fewer", 1060, {b, a}, false, true},
        {"same again", 1119.9, {b, a}, false, false},
        {"window over", 1120, {b, a}, false, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        fakes.clock = step.clock;
        const double finished = tester.finished();
        EXPECT_EQ(start_runs(step.servers, step.force), step.runs);
        // `finished` moves to the clock only when a run happened; a skipped start leaves it as it
        // was.
        EXPECT_EQ(tester.finished(), step.runs ? step.clock : finished);
    }
}

TEST_F(TesterTest, StartDuringARunChangesNothing) {
    // The held lookup keeps the run alive so its running snapshot can be read; once released, the
    // failing interface ends it as a failed run.
    fakes.hold_interface = true;
    fakes.interface_fails = true;
    tester.start({native_server("a.test")});
    ASSERT_TRUE(fakes.wait_lookups(1));
    const TesterSnapshot first = tester.snapshot();
    EXPECT_EQ(first.to_json(), Json::parse(R"({"running": true, "results": {}, "error": "",
                                              "checked": 0})"));

    // Even a forced start is dropped while a run is under way: the lookup count stays at 1.
    tester.start({native_server("b.test")}, true);
    EXPECT_TRUE(tester.snapshot().running);
    fakes.release_interface();
    ASSERT_TRUE(wait_idle(tester));
    EXPECT_EQ(fakes.lookup_count(), 1);
    EXPECT_EQ(tester.snapshot().error, kRunFailure);
}

TEST_F(TesterTest, RunWithoutAnInterfaceFailsAsAWhole) {
    fakes.interface_fails = true;
    // Both an empty list and one server fail at the interface lookup, before any core starts, and
    // the exception text goes into the log.
    for (const auto& servers :
         {std::vector<vless::VlessServer>{}, std::vector{native_server("a.test")}}) {
        // A fresh tester each round shares the same fakes, so lookups add up to 2 over the two
        // rounds.
        ServerTester private_tester(fakes.hooks());
        CancelEvent cancel;
        private_tester.run_on_this_thread(servers, cancel);
        const TesterSnapshot snap = private_tester.snapshot();
        EXPECT_FALSE(snap.running);
        EXPECT_EQ(snap.error, kRunFailure);
        EXPECT_EQ(snap.checked, 0u);
        EXPECT_EQ(private_tester.finished(), 1000.0);
    }
    EXPECT_EQ(fakes.lookup_count(), 2);
    EXPECT_THAT(fakes.started, IsEmpty());
    EXPECT_THAT(::orvantix::testing::read_file(fakes.dir.path() / "client.log"),
                HasSubstr("WARNING Проверка серверов: Нет доступного сетевого подключения"));
}

TEST_F(TesterTest, CoreThatFailsToCloseLeavesTheOthersClosedAndTheRunWhole) {
    fakes.close_fails = {"checks"};
    CancelEvent cancel;
    // Cancelled before the run, yet both cores still start and are closed.
    cancel.set();  // no probes: only the cores matter here
    tester.run_on_this_thread({xray_server("x.test"), native_server("n.test")}, cancel);

    EXPECT_THAT(fakes.started, ElementsAre("checks", "checks-native"));
    // The failed close of the first core does not stop the second one from closing, and the run's
    // error stays empty.
    EXPECT_THAT(fakes.closed, ElementsAre("checks", "checks-native"));
    EXPECT_EQ(tester.snapshot().error, "");
    EXPECT_EQ(tester.finished(), 1000.0);
    const std::string log = ::orvantix::testing::read_file(fakes.dir.path() / "client.log");
    EXPECT_THAT(log, HasSubstr("WARNING Проверка серверов: не удалось остановить движок: "
                               "cannot close checks"));
}

TEST_F(TesterTest, RunPortsAreDistinctAndReservedUntilItsCoresClose) {
    // The repeats let the run show that it draws again for a port it already holds; with the
    // incompatible server keeping one port, only 5000 and 5002 reach the native inbounds.
    fakes.ports = {5000, 5000, 5001, 5000, 5001, 5002};
    CancelEvent cancel;
    cancel.set();
    tester.run_on_this_thread(
        {native_server("a.test"), unsupported_server("k.test"), native_server("b.test")}, cancel);

    // The incompatible server keeps the port it drew.
    std::vector<int> ports;
    for (const auto& in : fakes.documents["checks-native"]["inbounds"]) {
        ports.push_back(in["listen_port"]);
    }
    EXPECT_THAT(ports, ElementsAre(5000, 5002));
    // Port 5000 was reserved while a core started and is free once the cores have closed.
    EXPECT_TRUE(fakes.reserved_while_running);
    EXPECT_FALSE(vpn_engine::port_reserved(5000));
    EXPECT_FALSE(vpn_engine::port_reserved(5002));
    // A cancelled run stores no measurement, but the incompatible record was made before.
    EXPECT_EQ(tester.snapshot().checked, 1u);
}

// Merging replaces an existing key in place and appends a new one at the end: b's incompatible
// record becomes a one-latency result, reported as unstable, and `checked` counts all three keys.
TEST_F(TesterTest, MergeReplacesInPlaceAndAppends) {
    const auto c = native_server("c.test");
    CancelEvent cancel;
    tester.run_on_this_thread({unsupported_server("a.test"), unsupported_server("b.test")}, cancel);
    ServerResults merged;
    merged[server_key(unsupported_server("b.test"))] = measured_result({40});
    merged[server_key(c)] = measured_result({});
    tester.merge(merged);

    const TesterSnapshot snap = tester.snapshot();
    std::vector<std::string> order;
    for (const auto& [key, result] : snap.results) {
        order.push_back(key);
    }
    EXPECT_THAT(order, ElementsAre(server_key(unsupported_server("a.test")),
                                   server_key(unsupported_server("b.test")), server_key(c)));
    EXPECT_EQ(snap.checked, 3u);
    EXPECT_EQ(snap.results.at(server_key(unsupported_server("b.test"))).detail, "Нестабилен");
}

// After a close, even a forced start runs nothing, and the snapshot stays empty.
TEST_F(TesterTest, CloseOfAnIdleTesterReturnsAtOnceAndEndsItsStarts) {
    tester.close();
    EXPECT_FALSE(start_runs({native_server("a.test")}, true));
    EXPECT_EQ(tester.snapshot().to_json(),
              Json::parse(R"({"running": false, "results": {}, "error": "", "checked": 0})"));
}

// `ms` is the smallest latency (80 and 40 give 40), `passed` is the number of latencies against 2
// attempts, and the detail follows that count; the incompatible record has no `passed` or
// `attempts`.
TEST(TestResult, FromTheLatenciesOfTheSuccessfulProbes) {
    struct Case {
        std::vector<std::int64_t> latencies;
        const char* json;
    };
    const Case cases[] = {
        {{},
         R"({"ms": null, "available": false, "passed": 0, "attempts": 2, "detail": "Нет ответа"})"},
        {{50},
         R"({"ms": 50, "available": true, "passed": 1, "attempts": 2, "detail": "Нестабилен"})"},
        {{80, 40},
         R"({"ms": 40, "available": true, "passed": 2, "attempts": 2, "detail": "Доступен"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump(to_json(measured_result(c.latencies))), c.json);
    }
    EXPECT_EQ(json::dump(to_json(incompatible_result())),
              R"({"ms": null, "available": false, "detail": "Несовместимый сервер"})");
}

}  // namespace
}  // namespace orvantix::server_tester::testing
