#include "support/engine/engine_cores.h"

#include <signal.h>

#include <algorithm>
#include <fstream>

#include "probes/builtin_settings.h"
#include "support/files.h"
#include "tunnel/core_support.h"

namespace orvantix::vpn_engine::testing {

namespace fs = std::filesystem;
using ::orvantix::testing::http_response;
using ::orvantix::testing::TlsExchange;

namespace {

// Narrows every readiness wait of the real core, so that a core that never listens fails fast.
class LimitedCore : public TunnelCore {
  public:
    LimitedCore(std::unique_ptr<TunnelCore> inner, double limit)
        : inner_(std::move(inner)), limit_(limit) {}
    bool running() override { return inner_->running(); }
    void wait_port(int port, const CancelEvent& cancel, double timeout) override {
        inner_->wait_port(port, cancel, std::min(timeout, limit_));
    }
    void close() override { inner_->close(); }

  private:
    std::unique_ptr<TunnelCore> inner_;
    double limit_;
};

std::string target_map(int port) {
    const std::string to = "=127.0.0.1:" + std::to_string(port);
    std::string map;
    for (const std::string_view v4 : {probes::kPrimaryResolverV4, probes::kAlternateResolverV4}) {
        map += std::string(v4) + ":443" + to + ",";
    }
    for (const std::string_view v6 : {probes::kPrimaryResolverV6, probes::kAlternateResolverV6}) {
        // Appended piece by piece: g++ 12 at -O2 warns falsely (-Wrestrict) on "[" + string.
        map += '[';
        map += v6;
        map += "]:443" + to + ",";
    }
    return map + kCheckAddress + ":443" + to;
}

// Each endpoint's own answer: the trace with "ip=", the resolver's JSON, the empty 204.
std::vector<std::string> answer(const TlsExchange& exchange) {
    if (exchange.request.starts_with("GET /generate_204 ")) {
        return {http_response(204, "")};
    }
    if (exchange.request.starts_with("GET /cdn-cgi/trace ")) {
        return {http_response(200, "fl=1\nip=127.0.0.1\n")};
    }
    return {http_response(200, R"({"Status":0,"Answer":[]})")};
}

}  // namespace

StandInWorld::StandInWorld()
    : dump_env_("ORVANTIX_STANDIN_DUMP_DIR", dump.path().string()),
      map_env_("ORVANTIX_STANDIN_MAP", target_map(tls.port())) {
    tls.set_responder(answer);
}

EngineHooks StandInWorld::hooks() {
    EngineHooks h = EngineHooks::system();
    h.is_admin = [this] { return admin; };
    h.physical_interface = [] { return network_interface::NetworkInterface{2, "eth-test", 0}; };
    h.xray_path = [this] { return xray_path ? *xray_path : vpn_engine::xray_path(); };
    h.start_core = [this](const fs::path& exe, const json::Json& config,
                          const std::string& name) -> std::unique_ptr<TunnelCore> {
        return std::make_unique<LimitedCore>(start_managed_core(exe, config, name), wait_limit);
    };
    h.log = [this]() -> runtime_support::Logger& { return log.logger(); };
    return h;
}

std::vector<Invocation> StandInWorld::invocations() const {
    std::ifstream in(dump.path() / "invocations.log");
    std::vector<Invocation> out;
    for (std::string line; std::getline(in, line);) {
        const json::Json entry = json::parse(line);
        out.push_back({entry["pid"].get<pid_t>(), entry["core"].get<std::string>()});
    }
    return out;
}

json::Json StandInWorld::document(const std::string& core) const {
    std::optional<fs::path> newest;
    for (const auto& entry : fs::directory_iterator(dump.path())) {
        const std::string file = entry.path().filename().string();
        if (file.starts_with(core + "-") && file.size() == core.size() + 14 &&
            (!newest || fs::last_write_time(entry) > fs::last_write_time(*newest))) {
            newest = entry.path();
        }
    }
    if (!newest) {
        return nullptr;
    }
    return json::parse(orvantix::testing::read_file(*newest));
}

std::vector<std::string> StandInWorld::living_cores() const {
    std::vector<std::string> out;
    for (const auto& run : invocations()) {
        if (::kill(run.pid, 0) == 0) {
            out.push_back(run.core);
        }
    }
    return out;
}

std::vector<std::string> StandInWorld::runtime_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data.path() / "runtime", ec)) {
        out.push_back(entry.path().filename().string());
    }
    return out;
}

}  // namespace orvantix::vpn_engine::testing
