#include "tester_world.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "probes/builtin_settings.h"
#include "support/files.h"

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

bool bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    ::close(fd);
    return ok;
}

// A port for a test core, below the kernel's ephemeral range and claimed by a lock file for the
// rest of this process. A port from bind(0) is free again until the core binds it, and test
// processes running side by side were handed the same one: one core then failed to listen and
// every server it carried read "Нет ответа".
int claimed_port() {
    constexpr int kFirst = 20000;
    constexpr int kCount = 12000;
    static std::mutex mutex;
    static int next = kFirst + static_cast<int>(::getpid() % kCount);
    std::lock_guard lock(mutex);
    const fs::path dir = fs::temp_directory_path() / "orvantix-test-ports";
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (int tries = 0; tries < kCount; ++tries) {
        const int port = next;
        next = next + 1 < kFirst + kCount ? next + 1 : kFirst;
        const int fd =
            ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
            ::close(fd);
            continue;
        }
        return port;  // the descriptor stays open: the claim ends with the process
    }
    throw std::runtime_error("no test port left to claim");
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

void TesterWorld::map_targets() {
    std::string map = entries("", common.port());
    for (const auto& [address, port] : routes_) {
        map += ',';
        map += entries(address + "@", port);
    }
    map_env_.reset();
    map_env_ = std::make_unique<::orvantix::testing::ScopedEnv>("ORVANTIX_STANDIN_MAP", map);
}

void TesterWorld::route(const std::string& server_address, CheckEndpoint& endpoint) {
    routes_[server_address] = endpoint.port();
    map_targets();
}

TesterHooks TesterWorld::hooks() {
    TesterHooks h = TesterHooks::system();
    h.physical_interface = [] { return network_interface::NetworkInterface{2, "eth-test", 0}; };
    h.free_local_port = claimed_port;
    h.log = [this]() -> runtime_support::Logger& { return *log_; };
    h.now = [this] { return clock.load(); };
    return h;
}

std::vector<std::string> TesterWorld::started_cores() const {
    std::vector<std::string> out;
    for (const auto& run : dump.invocations()) {
        out.push_back(run.core);
    }
    return out;
}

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

bool wait_checked(Tester& tester, std::size_t count) {
    return poll([&] { return tester.snapshot().checked >= count; });
}

json::Json results_json(const TesterSnapshot& snapshot) {
    return snapshot.to_json()["results"];
}

}  // namespace orvantix::server_tester::testing
