/*
 * Sets up a test world for the engine: a TLS endpoint that answers the connectivity probes, an
 * ORVANTIX_STANDIN_MAP that sends every probe address to it, and engine hooks whose admin state,
 * interface, xray path, log and core start the test controls. Each started core is wrapped so that
 * its readiness waits last at most wait_limit.
 */
#include "support/engine/engine_cores.h"

#include <algorithm>

#include "probes/builtin_settings.h"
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
    // A timeout of 10 with a limit of 2 waits 2; a shorter timeout is kept as given.
    void wait_port(int port, const CancelEvent& cancel, double timeout) override {
        inner_->wait_port(port, cancel, std::min(timeout, limit_));
    }
    void close() override { inner_->close(); }

  private:
    std::unique_ptr<TunnelCore> inner_;
    double limit_;
};

// Lists both IPv4 resolvers, both IPv6 resolvers in brackets, then kCheckAddress, all on port 443
// and all sent to the same local port; only the last entry has no trailing comma.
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

// The variable points at this world's TLS port for as long as the world lives.
StandInWorld::StandInWorld() : map_env_("ORVANTIX_STANDIN_MAP", target_map(tls.port())) {
    tls.set_responder(answer);
}

EngineHooks StandInWorld::hooks() {
    EngineHooks h = EngineHooks::system();
    h.is_admin = [this] { return admin; };
    h.physical_interface = [] { return network_interface::NetworkInterface{2, "eth-test", 0}; };
    // With no path set, falls back to the engine's usual xray path lookup.
    h.xray_path = [this] { return xray_path ? *xray_path : vpn_engine::xray_path(); };
    h.start_core = [this](const fs::path& exe, const json::Json& config,
                          const std::string& name) -> std::unique_ptr<TunnelCore> {
        // wait_limit is read each time a core starts, so a test may change it between starts.
        return std::make_unique<LimitedCore>(start_managed_core(exe, config, name), wait_limit);
    };
    h.log = [this]() -> runtime_support::Logger& { return log.logger(); };
    return h;
}

std::vector<std::string> StandInWorld::runtime_entries() const {
    return ::orvantix::testing::runtime_entries(data.path());
}

}  // namespace orvantix::vpn_engine::testing
