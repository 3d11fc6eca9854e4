// The server tester over the stand-in cores placed beside the test binary: real cores, ports and
// probes, a fixed interface, the client's log in the test's data folder, a clock the test moves,
// and every server's check endpoints mapped to local TLS servers (one for all servers, or one of
// its own for a server).
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "check_endpoint.h"
#include "foundation/log_handler.h"
#include "foundation/runtime_support.h"
#include "foundation/vless.h"
#include "supervision/server_tester.h"
#include "supervision/tester_hooks.h"
#include "support/stand_in_record.h"
#include "support/temp_dir.h"

namespace orvantix::server_tester::testing {

// A Hysteria2 server, carried by the sing-box core.
vless::VlessServer native_server(const std::string& address);
// A VLESS REALITY server carried by the sing-box core.
vless::VlessServer reality_server(const std::string& address);
// A server with VLESS encryption, carried by the Xray core.
vless::VlessServer xray_server(const std::string& address);
// A VLESS server over a transport the client does not carry.
vless::VlessServer unsupported_server(const std::string& address);

class TesterWorld {
  public:
    TesterWorld();

    // The real operations but for the interface, the log, the clock and the ports (claimed
    // across the test processes of the machine).
    TesterHooks hooks();

    // The probes through `server_address` go to `endpoint` instead of the common one.
    void route(const std::string& server_address, CheckEndpoint& endpoint);

    // The names of the cores started so far, in order.
    std::vector<std::string> started_cores() const;
    std::vector<std::string> living_cores() const { return dump.living_cores(); }
    std::vector<std::string> runtime_entries() const {
        return ::orvantix::testing::runtime_entries(data.path());
    }
    json::Json document(const std::string& core) const { return dump.document(core); }
    // The client log's lines so far.
    std::string log_text() const;

    // Seconds read by the tester's clock.
    std::atomic<double> clock{1000.0};

    ::orvantix::testing::TempDataDir data;
    ::orvantix::testing::StandInRecord dump;
    CheckEndpoint common;

  private:
    void map_targets();

    std::map<std::string, int> routes_;
    std::unique_ptr<runtime_support::Logger> log_;
    ::orvantix::testing::ScopedEnv no_singbox_path_{"SINGBOX_PATH", std::nullopt};
    std::unique_ptr<::orvantix::testing::ScopedEnv> map_env_;
};

// Waits until the tester's thread has ended (at most 30 s); false when it is still alive.
bool wait_idle(Tester& tester);
// Waits until the tester holds at least `count` results (at most 30 s).
bool wait_checked(Tester& tester, std::size_t count);

// The result records as the page sees them, by identity.
json::Json results_json(const TesterSnapshot& snapshot);

}  // namespace orvantix::server_tester::testing
