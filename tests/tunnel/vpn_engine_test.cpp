// The engine's steps with fake cores: the order of its checks and core starts, the ports and
// credentials it hands each core, its IPv6 decision, every way a start can end, and stop.
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "support/engine/engine_support.h"
#include "support/temp_dir.h"
#include "tunnel/port_reservation.h"
#include "tunnel/singbox_config.h"
#include "tunnel/vpn_engine.h"
#include "tunnel/xray_config.h"

namespace orvantix::vpn_engine {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::ElementsAre;
using testing::plain_server;
using testing::xray_server;

// What the engine did with one core.
struct CoreState {
    // The name the engine passed to start_core: "capability" for the temporary core, "xray" or
    // "sing-box" for the others. Events, start_fails, close_fails and during_wait are all keyed by
    // it.
    std::string name;
    // The executable and config hold exactly what start_core received, so tests can compare them
    // with the config builders' output.
    fs::path executable;
    Json config;
    // Starts true and close sets it false. Tests also flip it by hand to act out a core dying, and
    // running() reports it as is.
    bool alive = true;
};

// Declared ahead because FakeCore keeps a reference to Fakes and its two methods, defined after
// Fakes, write into its fields.
class Fakes;

// The engine owns each FakeCore through a unique_ptr, but the core's state lives in a shared
// CoreState. That lets a test look at a core's config and aliveness after the engine has closed or
// dropped it.
class FakeCore : public TunnelCore {
  public:
    FakeCore(Fakes& fakes, std::shared_ptr<CoreState> state)
        : fakes_(fakes), state_(std::move(state)) {}
    bool running() override { return state_->alive; }
    // Defined after Fakes because it reads `events` and `during_wait`.
    void wait_port(int port, const CancelEvent& cancel, double timeout) override;
    void close() override;

  private:
    // Every FakeCore points back at the Fakes that made it, so that Fakes must outlive the engine
    // holding the cores.
    Fakes& fakes_;
    // The same object sits in Fakes::cores, which is how `core(name)` and expect_stopped see what
    // the engine did.
    std::shared_ptr<CoreState> state_;
};

// The engine's world: every hook answers from here and writes what it was asked into `events`.
class Fakes {
  public:
    // Writes two small files named sing-box and xray into the directory, so the engine's check
    // that its core executables exist finds real files. The log file sits in the same directory.
    explicit Fakes(const fs::path& dir) : log(dir / "client.log") {
        for (const char* name : {"sing-box", "xray"}) {
            std::ofstream(dir / name) << "core";
        }
        // These paths default to the files just written. Cases repoint them at absent names or a
        // folder to make the engine refuse.
        singbox = dir / "sing-box";
        xray = dir / "xray";
    }

    // Each hook captures `this` and reads the fields only when it is called. A test can therefore
    // change admin, paths, ports or failures after the engine is built, as EarlierTunnel's cases
    // do. The Fakes must stay at one address for as long as the engine lives.
    EngineHooks hooks() {
        EngineHooks h;
        h.is_admin = [this] { return admin; };
        h.singbox_path = [this] { return singbox; };
        h.xray_path = [this] { return xray; };
        h.physical_interface = [this] {
            // Recorded before the possible throw, so the "no interface" case still shows this step
            // in `events`.
            events.push_back("interface");
            if (interface_fails) {
                throw OsError("Нет доступного сетевого подключения");
            }
            // The fixed interface the tests expect back from engine.interface(), and whose name
            // "wlan0" appears in the expected configs.
            return network_interface::NetworkInterface{3, "wlan0", 25};
        };
        // Hands out ports from the front of the queue in order. An empty queue throws, so `ports =
        // {30001}` lets the first draw succeed and makes the second fail with "no port".
        h.free_local_port = [this] {
            if (ports.empty()) {
                throw OsError("no port");
            }
            const int port = ports.front();
            ports.pop_front();
            return port;
        };
        // Records the port the check goes through and the credentials it was given. It keeps the
        // address of the cancel event, runs during_ipv6 (which may set the event or throw), then
        // returns ipv6_answer.
        h.ipv6_supported = [this](int port, const std::string& user, const std::string& pass,
                                  const CancelEvent& cancel) {
            events.push_back("ipv6 " + std::to_string(port));
            ipv6_args = {user, pass};
            // Only an address is kept: tests compare it with their own event, or read through it
            // inside during_ipv6 while the start is still running.
            ipv6_cancel = &cancel;
            if (during_ipv6) {
                during_ipv6();
            }
            return ipv6_answer;
        };
        h.start_core = [this](const fs::path& exe, const Json& config,
                              const std::string& name) -> std::unique_ptr<TunnelCore> {
            // Recorded before the possible throw, so a core that fails to start still shows as
            // "start <name>" while no CoreState is added for it.
            events.push_back("start " + name);
            if (start_fails.contains(name)) {
                throw OsError("cannot start " + name);
            }
            // A successful start records a new CoreState, alive by default, and gives the engine a
            // FakeCore sharing it.
            cores.push_back(std::make_shared<CoreState>(CoreState{name, exe, config}));
            return std::make_unique<FakeCore>(*this, cores.back());
        };
        // Routes the engine's logging to the TestLog, whose records() the tests check.
        h.log = [this]() -> runtime_support::Logger& { return log.logger(); };
        return h;
    }

    // Returns the first core started under that name, or nullptr. When a test starts the engine
    // more than once, the earliest core with that name is the one found.
    std::shared_ptr<CoreState> core(const std::string& name) const {
        for (const auto& c : cores) {
            if (c->name == name) {
                return c;
            }
        }
        return nullptr;
    }

    bool admin = true;
    fs::path singbox, xray;
    bool interface_fails = false;
    // Eight ports leave room for redraws. A normal start takes the first three as SOCKS, health
    // and route port, for example 30001, 30002 and 30003.
    std::deque<int> ports{30001, 30002, 30003, 30004, 30005, 30006, 30007, 30008};
    bool ipv6_answer = true;
    std::function<void()> during_ipv6;
    std::vector<std::string> ipv6_args;
    const CancelEvent* ipv6_cancel = nullptr;
    // Names for which start_core throws instead of making a core.
    std::set<std::string> start_fails;
    // Runs in a core's readiness wait once the cancel event has been looked at.
    std::map<std::string, std::function<void()>> during_wait;
    // Names whose close throws. close marks the core dead first, so a failing close still leaves
    // it not alive.
    std::set<std::string> close_fails;
    // Every core ever started, in start order, closed ones included.
    std::vector<std::shared_ptr<CoreState>> cores;
    // The ordered trace of hook calls that most tests compare whole with ElementsAre or vector
    // equality.
    std::vector<std::string> events;
    testing::TestLog log;
};

void FakeCore::wait_port(int port, const CancelEvent& cancel, double timeout) {
    // The timeout is truncated to an int for the record, giving for example "wait capability 30002
    // 8".
    fakes_.events.push_back("wait " + state_->name + " " + std::to_string(port) + " " +
                            std::to_string(static_cast<int>(timeout)));
    // The event is looked at only after the wait is recorded. An event set before the start
    // therefore stops the engine at its first readiness wait, once that wait appears in `events`.
    if (cancel.is_set()) {
        throw InterruptedError();
    }
    // The per-core hook runs last. It can throw, as a core that exits or never listens would, or
    // it can set the event and return, leaving the engine to notice the cancellation itself.
    if (const auto it = fakes_.during_wait.find(state_->name); it != fakes_.during_wait.end()) {
        it->second();
    }
}

void FakeCore::close() {
    // The record and the dead flag come before the possible throw, so a failed close is still
    // traced and the core still counts as stopped.
    fakes_.events.push_back("close " + state_->name);
    state_->alive = false;
    if (fakes_.close_fails.contains(state_->name)) {
        throw OsError("folder of " + state_->name + " stays");
    }
}

// The message of the failure that `start` ends with, which must be of kind `Kind`.
template <typename Kind>
std::string failure(const std::function<void()>& start) {
    // The catch for Kind comes first, so a failure of that kind, including a subclass, returns its
    // message. Any other std::exception is reported and yields an empty string, as does a start
    // that returns normally.
    try {
        start();
    } catch (const Kind& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other failure kind: " << e.what();
        return {};
    }
    ADD_FAILURE() << "started";
    return {};
}

// Beyond the getters it checks every core ever started, so a core left alive after any path fails
// the test with its name.
void expect_stopped(VpnEngine& engine, const Fakes& fakes) {
    EXPECT_EQ(engine.tun(), nullptr);
    EXPECT_EQ(engine.transport(), nullptr);
    EXPECT_EQ(engine.health_port(), 0);
    EXPECT_EQ(engine.route_port(), 0);
    EXPECT_FALSE(engine.is_running());
    for (const auto& c : fakes.cores) {
        EXPECT_FALSE(c->alive) << c->name << " left running";
    }
}

// A world of its own whose engine already runs a tunnel for the plain server; the record of how
// that tunnel came up is cleared and the port draws begin again.
struct EarlierTunnel {
    // The earlier start uses no options and takes ports 30001 to 30003. After the reset, the cases
    // expect the new start's draws to yield those same numbers once the earlier sing-box core has
    // been closed, so traces like "wait capability 30002 8" line up.
    explicit EarlierTunnel(const fs::path& dir) : fakes(dir), engine(fakes.hooks()) {
        engine.start(plain_server());
        fakes.events.clear();
        fakes.ports = {30001, 30002, 30003};
    }
    // Declared before the engine so it is built first and destroyed last. The engine and its cores
    // are gone before the Fakes their hooks and references point at.
    Fakes fakes;
    VpnEngine engine;
};

class EngineTest : public ::testing::Test {
  protected:
    void start(const vless::VlessServer& server, const split_tunnel::BypassLists& bypass = {}) {
        engine.start(server, bypass, {.cancel = cancel, .dns_server = "8.8.8.8"});
    }

    ::orvantix::testing::TempDir dir;
    // `dir` is declared first, so the directory exists before Fakes writes the core files into it.
    Fakes fakes{dir.path()};
    VpnEngine engine{fakes.hooks()};
    // Never set by the fixture's tests. The IPv6 hook is expected to receive this very object,
    // compared by address.
    CancelEventPtr cancel = std::make_shared<CancelEvent>();
};

TEST_F(EngineTest, FreshEngineHoldsNothing) {
    // Before any start the getters give zero ports, empty credentials, no interface and fixed DNS
    // defaults; the DNS server changes only when a start passes one.
    EXPECT_FALSE(engine.is_running());
    EXPECT_EQ(engine.health_port(), 0);
    EXPECT_EQ(engine.route_port(), 0);
    EXPECT_EQ(engine.username(), "");
    EXPECT_EQ(engine.password(), "");
    EXPECT_FALSE(engine.ipv6_enabled());
    EXPECT_FALSE(engine.interface().has_value());
    EXPECT_EQ(engine.dns_server(), "1.1.1.1");
    EXPECT_EQ(engine.probe_dns_address(), "172.19.0.2");
    EXPECT_EQ(engine.probe_dns_port(), 53);
}

TEST_F(EngineTest, PlainServerChecksIpv6ThroughATemporaryCoreWithoutTun) {
    // The first list, the bypassed domains, is empty here. Bypassed domains would turn IPv6 off,
    // so this start keeps IPv6 on and puts the app and address lists only into the tunnel's
    // config.
    const split_tunnel::BypassLists bypass{{}, {"app.exe"}, {"203.0.113.9/32"}};
    start(plain_server(), bypass);

    // With no transport core, a temporary core from the sing-box executable is started only to run
    // the IPv6 check on health port 30002. It is closed before the tunnel core starts and waits on
    // that same port.
    EXPECT_THAT(
        fakes.events,
        ElementsAre("interface", "start capability", "wait capability 30002 8", "ipv6 30002",
                    "close capability", "start sing-box", "wait sing-box 30002 8"));
    EXPECT_EQ(engine.socks_port(), 30001);
    EXPECT_EQ(engine.health_port(), 30002);
    EXPECT_EQ(engine.route_port(), 30003);
    EXPECT_EQ(engine.username(), "orvantix");
    // 43 characters, every one from the URL-safe base64 alphabet listed below.
    EXPECT_EQ(engine.password().size(), 43u);
    EXPECT_EQ(engine.password().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_THAT(fakes.ipv6_args, ElementsAre("orvantix", engine.password()));
    EXPECT_EQ(fakes.ipv6_cancel, cancel.get());
    EXPECT_EQ(engine.interface(), (network_interface::NetworkInterface{3, "wlan0", 25}));
    EXPECT_EQ(engine.dns_server(), "8.8.8.8");
    EXPECT_TRUE(engine.ipv6_enabled());
    EXPECT_TRUE(engine.is_running());
    EXPECT_EQ(engine.transport(), nullptr);

    // The temporary core: the tunnel's document for this server without the TUN inbound and
    // without bypass lists, SOCKS port, route port or IPv6.
    const auto capability = fakes.core("capability");
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->executable, fakes.singbox);
    // The expected document is built with no bypass lists, SOCKS port, route port or IPv6 flag.
    // Its TUN inbound is then removed; the assert before the erase makes sure index 0 really is
    // the TUN inbound.
    Json expected = singbox_config::build_config(plain_server(), {},
                                                 {.username = "orvantix",
                                                  .password = engine.password(),
                                                  .health_port = 30002,
                                                  .interface_name = "wlan0",
                                                  .dns_server = "8.8.8.8"});
    ASSERT_EQ(expected["inbounds"][0]["type"], "tun");
    expected["inbounds"].erase(0);
    // Compared as dumped text, so any extra, missing or changed field in the temporary core's
    // config fails.
    EXPECT_EQ(json::dump(capability->config), json::dump(expected));
    ASSERT_EQ(capability->config["inbounds"].size(), 1u);
    EXPECT_EQ(capability->config["inbounds"][0]["tag"], "health-in");

    const auto tunnel = fakes.core("sing-box");
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(tunnel->executable, fakes.singbox);
    // The tunnel core gets the full config: the bypass lists, all three ports and the check's IPv6
    // result.
    EXPECT_EQ(json::dump(tunnel->config),
              json::dump(singbox_config::build_config(plain_server(), bypass,
                                                      {.socks_port = 30001,
                                                       .username = "orvantix",
                                                       .password = engine.password(),
                                                       .health_port = 30002,
                                                       .interface_name = "wlan0",
                                                       .dns_server = "8.8.8.8",
                                                       .ipv6_enabled = true,
                                                       .route_port = 30003})));
    EXPECT_THAT(fakes.log.records(), ElementsAre("INFO Режим адресов: IPv4 + IPv6"));
}

TEST_F(EngineTest, XrayServerKeepsItsTransportCoreAndChecksIpv6ThroughIt) {
    // The check fails here, so the tunnel comes up IPv4 only and the log gives the IPv4-only
    // record.
    fakes.ipv6_answer = false;
    start(xray_server());

    // The Xray core is started first and waited on SOCKS port 30001. The IPv6 check then runs
    // through that same port, so no temporary core is made and Xray is not closed.
    EXPECT_THAT(fakes.events, ElementsAre("interface", "start xray", "wait xray 30001 8",
                                          "ipv6 30001", "start sing-box", "wait sing-box 30002 8"));
    const auto transport = fakes.core("xray");
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->executable, fakes.xray);
    // Xray gets one outbound tagged "proxy" on port 30001 for this server, bound to wlan0, with
    // the same username and password the engine reports.
    EXPECT_EQ(json::dump(transport->config),
              json::dump(xray_config::build_xray_config({{"proxy", 30001, xray_server()}}, "wlan0",
                                                        "orvantix", engine.password())));
    EXPECT_NE(engine.transport(), nullptr);
    EXPECT_TRUE(transport->alive);
    // sing-box reaches the server through Xray's inbound.
    const Json& proxy = fakes.core("sing-box")->config["outbounds"][0];
    EXPECT_EQ(proxy["type"], "socks");
    EXPECT_EQ(proxy["server_port"], 30001);
    // The SOCKS hop uses the same fresh password, so the two cores share one credential pair.
    EXPECT_EQ(proxy["password"], engine.password());
    EXPECT_FALSE(engine.ipv6_enabled());
    EXPECT_THAT(fakes.log.records(),
                ElementsAre("INFO Режим адресов: IPv4 (IPv6 не прошёл проверку)"));
}

TEST_F(EngineTest, BypassedDomainsTurnIpv6OffAfterTheCheck) {
    // Each row gives whether the check passes, the bypassed domains, and the IPv6 state expected
    // afterwards. Only a passing check with no bypassed domains leaves IPv6 on.
    struct Case {
        bool check_passes;
        std::vector<std::string> domains;
        bool ipv6;
    };
    const Case cases[] = {
        {true, {}, true},
        {true, {"ru.example"}, false},
        {false, {}, false},
        {false, {"ru.example"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.check_passes << " " << c.domains.size());
        fakes.ipv6_answer = c.check_passes;
        fakes.events.clear();
        // The same engine starts again on every row without a stop. Resetting the queue makes each
        // run's check go through 30002 again.
        fakes.ports = {30001, 30002, 30003};
        start(plain_server(), {c.domains, {}, {}});
        // The check runs even when bypassed domains will turn IPv6 off anyway.
        EXPECT_THAT(fakes.events, ::testing::Contains("ipv6 30002"));
        EXPECT_EQ(engine.ipv6_enabled(), c.ipv6);
        EXPECT_EQ(fakes.log.records().back(), c.ipv6 ? "INFO Режим адресов: IPv4 + IPv6"
                                                     : "INFO Режим адресов: IPv4 (IPv6 не прошёл "
                                                       "проверку)");
    }
}

TEST_F(EngineTest, PortsAreDrawnAgainUntilAllThreeDiffer) {
    // Trace: 41000 becomes the SOCKS port; the second 41000 repeats it and is drawn again as 42000
    // for health. Then 42000 and 41000 both repeat and are skipped, and 43000 becomes the route
    // port. All six draws are used, hence the empty queue.
    fakes.ports = {41000, 41000, 42000, 42000, 41000, 43000};
    start(xray_server());
    EXPECT_EQ(engine.socks_port(), 41000);
    EXPECT_EQ(engine.health_port(), 42000);
    EXPECT_EQ(engine.route_port(), 43000);
    EXPECT_TRUE(fakes.ports.empty());
}

TEST_F(EngineTest, PortsHeldElsewhereInTheProcessAreSkippedAndOwnOnesKeptUntilStop) {
    // Holds 41000 elsewhere in the process until the end of the test, so the engine's first draw
    // of 41000 is skipped.
    PortReservation other;
    other.take([] { return 41000; });
    fakes.ports = {41000, 42000, 43000, 44000};
    start(xray_server());
    EXPECT_EQ(engine.socks_port(), 42000);
    EXPECT_EQ(engine.health_port(), 43000);
    EXPECT_EQ(engine.route_port(), 44000);
    for (const int port : {42000, 43000, 44000}) {
        EXPECT_TRUE(port_reserved(port)) << port;
    }

    // stop gives back only the engine's own three ports; 41000 stays held by `other`.
    engine.stop();
    for (const int port : {42000, 43000, 44000}) {
        EXPECT_FALSE(port_reserved(port)) << port;
    }
    EXPECT_TRUE(port_reserved(41000));
}

TEST_F(EngineTest, EachStartMakesNewCredentials) {
    start(plain_server());
    const std::string first = engine.password();
    // The second start runs on a running engine; the queue is reset so its draws succeed with the
    // same numbers.
    fakes.ports = {30001, 30002, 30003};
    start(plain_server());
    EXPECT_NE(engine.password(), first);
    EXPECT_EQ(engine.username(), "orvantix");
}

TEST_F(EngineTest, RefusalsLeaveAnEarlierTunnelRunning) {
    struct Case {
        // Each row names the case, changes the Fakes, picks the server, and gives the exact
        // refusal message expected.
        const char* name;
        std::function<void(Fakes&)> arrange;
        vless::VlessServer server;
        std::string message;
    };
    const std::string missing = ". Переустановите приложение.";
    // These refusals come before any hook that records an event, even the interface lookup.
    // Missing rights are reported ahead of missing files, sing-box is named ahead of Xray, and
    // Xray is checked only for a server that needs it.
    const Case cases[] = {
        {"no rights, files missing too",
         [](Fakes& f) {
             f.admin = false;
             f.singbox = f.singbox.parent_path() / "absent";
         },
         plain_server(), "Для VPN нужны права администратора"},
        {"sing-box missing", [](Fakes& f) { f.singbox = f.singbox.parent_path() / "sb-gone"; },
         plain_server(), "Отсутствует движок VPN: sb-gone" + missing},
        {"xray missing for a server that needs it",
         [](Fakes& f) { f.xray = f.xray.parent_path() / "xray-gone"; }, xray_server(),
         "Отсутствует движок VPN: xray-gone" + missing},
        {"both missing: sing-box is named",
         [](Fakes& f) {
             f.singbox = f.singbox.parent_path() / "sb-gone";
             f.xray = f.xray.parent_path() / "xray-gone";
         },
         xray_server(), "Отсутствует движок VPN: sb-gone" + missing},
        {"a folder in place of the file, named with a trailing separator",
         [](Fakes& f) {
             fs::create_directories(f.singbox.parent_path() / "box");
             // The path string ends in a separator, yet the message still names the folder "box".
             f.singbox = fs::path(f.singbox.parent_path().string() + "/box/");
         },
         plain_server(), "Отсутствует движок VPN: box" + missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world per case, so one case's changes to the Fakes never reach the next.
        EarlierTunnel t(dir.path());
        const int health = t.engine.health_port();
        const std::string password = t.engine.password();

        c.arrange(t.fakes);
        EXPECT_EQ(failure<RuntimeFailure>([&] { t.engine.start(c.server); }), c.message);
        // The streamed front() runs only when the check fails, that is when `events` is not empty.
        EXPECT_TRUE(t.fakes.events.empty()) << t.fakes.events.front();
        EXPECT_TRUE(t.engine.is_running());
        EXPECT_EQ(t.engine.health_port(), health);
        EXPECT_EQ(t.engine.password(), password);
    }
}

TEST_F(EngineTest, XrayFileIsNotNeededForAPlainServer) {
    // Only Xray's file is absent; a plain server never asks for it.
    fakes.xray = dir.path() / "absent";
    start(plain_server());
    EXPECT_TRUE(engine.is_running());
}

TEST_F(EngineTest, CancelAtEachStepEndsStopped) {
    struct Case {
        const char* name;
        vless::VlessServer server;
        std::function<void(Fakes&, CancelEvent&)> arrange;
        std::vector<std::string> events;  // after the interface lookup
    };
    // Each row sets the event at a different step. The core up at that moment is closed, and when
    // both cores are up sing-box is closed before Xray.
    const Case cases[] = {
        {"already set: the first readiness wait",
         plain_server(),
         [](Fakes&, CancelEvent& c) { c.set(); },
         {"start capability", "wait capability 30002 8", "close capability"}},
        {"already set, Xray server",
         xray_server(),
         [](Fakes&, CancelEvent& c) { c.set(); },
         {"start xray", "wait xray 30001 8", "close xray"}},
        {"during the IPv6 check: before the tunnel's document",
         plain_server(),
         [](Fakes& f, CancelEvent& c) { f.during_ipv6 = [&c] { c.set(); }; },
         {"start capability", "wait capability 30002 8", "ipv6 30002", "close capability"}},
        {"while the tunnel core comes up",
         xray_server(),
         [](Fakes& f, CancelEvent& c) {
             // Sets the event and throws, acting out a wait that saw the cancellation; the tunnel
             // core and then Xray are closed.
             f.during_wait["sing-box"] = [&c] {
                 c.set();
                 throw InterruptedError();
             };
         },
         {"start xray", "wait xray 30001 8", "ipv6 30001", "start sing-box",
          "wait sing-box 30002 8", "close sing-box", "close xray"}},
        {"right after the tunnel came up",
         plain_server(),
         [](Fakes& f, CancelEvent& c) { f.during_wait["sing-box"] = [&c] { c.set(); }; },
         {"start capability", "wait capability 30002 8", "ipv6 30002", "close capability",
          "start sing-box", "wait sing-box 30002 8", "close sing-box"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EarlierTunnel t(dir.path());
        // A new event per case, since earlier cases leave theirs set.
        auto event = std::make_shared<CancelEvent>();
        c.arrange(t.fakes, *event);

        // Every case ends with the same interruption message, wherever the event was set.
        EXPECT_EQ(
            failure<InterruptedError>([&] { t.engine.start(c.server, {}, {.cancel = event}); }),
            "Подключение отменено");
        // The earlier tunnel went down first, whatever the event said.
        std::vector<std::string> expected{"close sing-box", "interface"};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(t.fakes.events, expected);
        expect_stopped(t.engine, t.fakes);
    }
}

TEST_F(EngineTest, FailuresAfterTheEarlierTunnelWentDownLeaveTheEngineStopped) {
    struct Case {
        const char* name;
        vless::VlessServer server;
        std::function<void(Fakes&)> arrange;
        std::string message;
        std::vector<std::string> events;  // after the earlier tunnel's close
    };
    // Throws the failure a core that exited during its start would raise, injected through a
    // readiness wait.
    const auto exited = [] { throw RuntimeFailure("Движок завершился при запуске. bad config"); };
    // Each row gives the failure to arrange, the message expected, and the trace after the earlier
    // tunnel's close. With both cores up, sing-box is closed before Xray; a core that never
    // started is not closed.
    const Case cases[] = {
        {"no interface",
         plain_server(),
         [](Fakes& f) { f.interface_fails = true; },
         "Нет доступного сетевого подключения",
         {"interface"}},
        {"no free port",
         plain_server(),
         [](Fakes& f) { f.ports = {30001}; },
         "no port",
         {"interface"}},
        {"temporary core cannot start",
         plain_server(),
         [](Fakes& f) { f.start_fails.insert("capability"); },
         "cannot start capability",
         {"interface", "start capability"}},
        {"temporary core exits",
         plain_server(),
         [exited](Fakes& f) { f.during_wait["capability"] = exited; },
         "Движок завершился при запуске. bad config",
         {"interface", "start capability", "wait capability 30002 8", "close capability"}},
        {"the IPv6 check fails in an unexpected way",
         plain_server(),
         [](Fakes& f) { f.during_ipv6 = [] { throw TypeError("odd"); }; },
         "odd",
         {"interface", "start capability", "wait capability 30002 8", "ipv6 30002",
          "close capability"}},
        {"closing the temporary core fails as well: the first failure wins",
         plain_server(),
         [exited](Fakes& f) {
             f.during_wait["capability"] = exited;
             f.close_fails.insert("capability");
         },
         "Движок завершился при запуске. bad config",
         {"interface", "start capability", "wait capability 30002 8", "close capability"}},
        {"closing the temporary core fails after the check",
         plain_server(),
         [](Fakes& f) { f.close_fails.insert("capability"); },
         "folder of capability stays",
         {"interface", "start capability", "wait capability 30002 8", "ipv6 30002",
          "close capability"}},
        {"Xray core never listens",
         xray_server(),
         [](Fakes& f) {
             f.during_wait["xray"] = [] {
                 throw RuntimeFailure("Движок VPN не ответил при запуске");
             };
         },
         "Движок VPN не ответил при запуске",
         {"interface", "start xray", "wait xray 30001 8", "close xray"}},
        {"tunnel core cannot start, Xray up",
         xray_server(),
         [](Fakes& f) { f.start_fails.insert("sing-box"); },
         "cannot start sing-box",
         {"interface", "start xray", "wait xray 30001 8", "ipv6 30001", "start sing-box",
          "close xray"}},
        {"tunnel core exits, Xray up",
         xray_server(),
         [exited](Fakes& f) { f.during_wait["sing-box"] = exited; },
         "Движок завершился при запуске. bad config",
         {"interface", "start xray", "wait xray 30001 8", "ipv6 30001", "start sing-box",
          "wait sing-box 30002 8", "close sing-box", "close xray"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EarlierTunnel t(dir.path());
        c.arrange(t.fakes);

        // Every kind but the interruption.
        EXPECT_EQ(failure<Error>([&] { t.engine.start(c.server); }), c.message);
        // The earlier tunnel's sing-box is always closed first, before the interface lookup.
        std::vector<std::string> expected{"close sing-box"};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(t.fakes.events, expected);
        EXPECT_EQ(t.engine.tun(), nullptr);
        EXPECT_EQ(t.engine.transport(), nullptr);
        EXPECT_EQ(t.engine.route_port(), 0);
        for (const auto& core : t.fakes.cores) {
            EXPECT_FALSE(core->alive) << core->name;
        }
    }
}

TEST_F(EngineTest, TheIpv6DecisionStandsWhenTheTemporaryCoreFailsToClose) {
    // The earlier start left IPv6 on, so the check here must be what turns it off.
    EarlierTunnel t(dir.path());
    ASSERT_TRUE(t.engine.ipv6_enabled());
    t.fakes.ipv6_answer = false;
    t.fakes.close_fails.insert("capability");
    // The start fails only at the temporary core's close, after the check has already answered
    // false, and the IPv6 state still follows that answer.
    EXPECT_EQ(failure<OsError>([&] { t.engine.start(plain_server()); }),
              "folder of capability stays");
    EXPECT_FALSE(t.engine.ipv6_enabled());
}

TEST_F(EngineTest, BuilderRefusalIsAnInvalidValue) {
    vless::VlessServer unsupported = plain_server();
    // A network the config builder does not accept. The start ends with InvalidValueError before
    // any core is started; failure<> reports any other kind.
    unsupported.network = "kcp";
    failure<InvalidValueError>([&] { start(unsupported); });
    expect_stopped(engine, fakes);
    EXPECT_TRUE(fakes.cores.empty());
}

TEST_F(EngineTest, StopClosesBothCoresAndReportsFailuresOnce) {
    start(xray_server());
    fakes.close_fails.insert("sing-box");
    fakes.events.clear();

    engine.stop();
    // The failing close of sing-box does not keep Xray from being closed.
    EXPECT_THAT(fakes.events, ElementsAre("close sing-box", "close xray"));
    expect_stopped(engine, fakes);
    const auto records = fakes.log.records();
    // The address-mode record from the start plus one warning for the failed close.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1],
              "WARNING Не удалось полностью очистить ресурсы: [OsError: folder of sing-box stays]");
    // Credentials and the rest of the last start stay.
    EXPECT_EQ(engine.username(), "orvantix");
    EXPECT_EQ(engine.socks_port(), 30001);

    // A second stop finds nothing to close and logs nothing more.
    engine.stop();
    EXPECT_THAT(fakes.events, ElementsAre("close sing-box", "close xray"));
    EXPECT_EQ(fakes.log.records().size(), 2u);
}

TEST_F(EngineTest, StopCollectsEveryFailure) {
    start(xray_server());
    fakes.close_fails = {"sing-box", "xray"};
    engine.stop();
    // Both close failures are gathered into one warning, in the order the cores were closed.
    EXPECT_EQ(fakes.log.records().back(),
              "WARNING Не удалось полностью очистить ресурсы: [OsError: folder of sing-box "
              "stays, OsError: folder of xray stays]");
    expect_stopped(engine, fakes);
}

TEST_F(EngineTest, StopOnAFreshEngineLogsNothing) {
    engine.stop();
    expect_stopped(engine, fakes);
    EXPECT_TRUE(fakes.log.records().empty());
}

// is_running asks each held core and is true only when all of them report running.
TEST_F(EngineTest, RunningOnlyWhileEveryCoreRuns) {
    start(xray_server());
    EXPECT_TRUE(engine.is_running());
    fakes.core("xray")->alive = false;
    EXPECT_FALSE(engine.is_running());
    fakes.core("xray")->alive = true;
    fakes.core("sing-box")->alive = false;
    EXPECT_FALSE(engine.is_running());
    // A core that died stays held until stop.
    EXPECT_NE(engine.tun(), nullptr);
    EXPECT_NE(engine.health_port(), 0);
}

TEST_F(EngineTest, WithoutAnEventTheStartIsNeverCancelled) {
    bool private_event = false;
    // The hook runs while the start is still going, so the event the engine made for itself can be
    // read there, through the pointer the check received.
    fakes.during_ipv6 = [&] {
        private_event = fakes.ipv6_cancel != nullptr && !fakes.ipv6_cancel->is_set();
    };
    engine.start(plain_server());
    EXPECT_TRUE(engine.is_running());
    EXPECT_TRUE(private_event);
}

}  // namespace
}  // namespace orvantix::vpn_engine
