// The engine over the stand-in cores placed beside the test binary: the real core process, paths
// and ports, a fixed interface, rights granted, the engine's log in the test's data folder, and
// every target the cores reach mapped to one local TLS server.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "support/engine/engine_support.h"
#include "support/net/tls_server.h"
#include "support/stand_in_record.h"
#include "support/temp_dir.h"
#include "tunnel/engine_hooks.h"

namespace orvantix::vpn_engine::testing {

// The address the test resolver gives the connectivity-check hosts.
inline constexpr const char* kCheckAddress = "203.0.113.204";

// One start of a stand-in core, as it recorded itself.
using Invocation = ::orvantix::testing::StandInStart;

class StandInWorld {
  public:
    StandInWorld();

    // The real hooks but for the interface, the rights and the log; readiness waits limited to
    // `wait_limit` seconds.
    EngineHooks hooks();

    std::vector<Invocation> invocations() const { return dump.invocations(); }
    // The document a core of this name received last.
    json::Json document(const std::string& core) const { return dump.document(core); }
    // Cores still alive among those started.
    std::vector<std::string> living_cores() const { return dump.living_cores(); }
    // What "runtime" in the data folder holds.
    std::vector<std::string> runtime_entries() const;

    bool admin = true;
    std::optional<std::filesystem::path> xray_path;
    double wait_limit = 8.0;

    ::orvantix::testing::TempDataDir data;
    ::orvantix::testing::StandInRecord dump;
    ::orvantix::testing::TlsServer tls;
    TestLog log{data.path() / "client-test.log"};

  private:
    ::orvantix::testing::ScopedEnv map_env_;
};

}  // namespace orvantix::vpn_engine::testing
