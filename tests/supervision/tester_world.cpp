/*
 * Builds the server tester's test world: server factories for each kind of core, a TesterWorld
 * whose hooks replace the interface, port claims, log and clock, and polling helpers over a
 * Tester's snapshot. The world sends every probe check address to one shared CheckEndpoint through
 * the ORVANTIX_STANDIN_MAP environment variable. route adds entries for a single server and
 * rebuilds the whole variable each time. The hooks capture the world, so it must outlive any
 * tester using them.
 */
#include "tester_world.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "probes/builtin_settings.h"
#include "support/files.h"
#include "support/port_claim.h"

namespace orvantix::server_tester::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRealityKey = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";

// Both check endpoints of the probes, as "<prefix>host:443=127.0.0.1:<port>" entries.
std::string entries(const std::string& prefix, int port) {
    std::string to = "=127.0.0.1:";
    to += std::to_string(port);
    std::string out = prefix;
    out += probes::kPrimaryResolverV4;
    out += ":443" + to + ",";
    out += prefix;
    out += probes::kAlternateResolverV4;
    out += ":443" + to;
    return out;
}

}  // namespace

vless::VlessServer native_server(const std::string& address) {
    vless::VlessServer s;
    s.name = address;
    s.address = address;
    s.port = 443;
    s.protocol = "hysteria2";
    s.password = "pw";
    return s;
}

vless::VlessServer reality_server(const std::string& address) {
    vless::VlessServer s;
    s.name = address;
    s.address = address;
    s.port = 443;
    s.uuid = "0b7c2a1e-5d4f-4e3a-9c8b-7a6f5e4d3c2b";
    s.flow = "xtls-rprx-vision";
    s.encryption = "none";
    s.security = "reality";
    s.network = "tcp";
    s.sni = "sni.example";
    s.fp = "chrome";
    s.pbk = kRealityKey;
    s.sid = "6ba85179e30d4fc2";
    return s;
}

vless::VlessServer xray_server(const std::string& address) {
    vless::VlessServer s = reality_server(address);
    s.encryption = "mlkem768x25519plus.native.0rtt.KEY";
    return s;
}

vless::VlessServer unsupported_server(const std::string& address) {
    vless::VlessServer s = reality_server(address);
    s.network = "kcp";
    return s;
}

TesterWorld::TesterWorld()
    : log_(std::make_unique<runtime_support::Logger>(
          "orvantix.client",
          std::make_unique<runtime_support::RotatingFileHandler>(data.path() / "client.log"))) {
    map_targets();
}

// The common entries come first, then one pair for each routed server, in the map's sorted address
// order. The old ScopedEnv is reset first, so it has ended before the new one sets the variable.
void TesterWorld::map_targets() {
    std::string map = entries("", common.port());
    for (const auto& [address, port] : routes_) {
        map += ',';
        map += entries(address + "@", port);
    }
    map_env_.reset();
    map_env_ = std::make_unique<::orvantix::testing::ScopedEnv>("ORVANTIX_STANDIN_MAP", map);
}

// Only the endpoint's port is kept; routing the same address again replaces its port.
void TesterWorld::route(const std::string& server_address, CheckEndpoint& endpoint) {
    routes_[server_address] = endpoint.port();
    map_targets();
}

// Starts from the system hooks and overrides only these. The clock reads the atomic on every call,
// so the next read sees a test moving `clock`.
TesterHooks TesterWorld::hooks() {
    TesterHooks h = TesterHooks::system();
    h.physical_interface = [] { return network_interface::NetworkInterface{2, "eth-test", 0}; };
    h.free_local_port = [] {
        namespace t = ::orvantix::testing;
        return t::claim_test_port(t::test_port_claims());
    };
    h.log = [this]() -> runtime_support::Logger& { return *log_; };
    h.now = [this] { return clock.load(); };
    return h;
}

// One name for each invocation, so a core started twice appears twice.
std::vector<std::string> TesterWorld::started_cores() const {
    std::vector<std::string> out;
    for (const auto& run : dump.invocations()) {
        out.push_back(run.core);
    }
    return out;
}

// Reads the whole file on each call; it is the file the world's logger writes.
std::string TesterWorld::log_text() const {
    return ::orvantix::testing::read_file(data.path() / "client.log");
}

namespace {

// Polls `done` until it holds, at most 30 s.
bool poll(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

bool wait_idle(Tester& tester) {
    return poll([&] { return !tester.snapshot().running; });
}

// Uses >=, so holding more results than count also succeeds.
bool wait_checked(Tester& tester, std::size_t count) {
    return poll([&] { return tester.snapshot().checked >= count; });
}

// Only the results member of the snapshot's JSON.
json::Json results_json(const TesterSnapshot& snapshot) {
    return snapshot.to_json()["results"];
}

}  // namespace orvantix::server_tester::testing
