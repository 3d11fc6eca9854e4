// What the tunnel engine asks of the system: rights, the core files, the physical interface,
// free ports, the IPv6 check, the cores themselves and the client's log. The defaults are the
// real operations; tests put their own in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/cancel_event.h"
#include "base/json_text.h"
#include "foundation/runtime_support.h"
#include "probes/network_interface.h"
#include "tunnel/tunnel_core.h"

namespace orvantix::vpn_engine {

struct EngineHooks {
    using Ipv6Check = std::function<bool(int port, const std::string& username,
                                         const std::string& password, const CancelEvent& cancel)>;
    using CoreFactory = std::function<std::unique_ptr<TunnelCore>(
        const std::filesystem::path& executable, const json::Json& config,
        const std::string& name)>;

    std::function<bool()> is_admin;
    std::function<std::filesystem::path()> singbox_path;
    std::function<std::filesystem::path()> xray_path;
    std::function<network_interface::NetworkInterface()> physical_interface;
    std::function<int()> free_local_port;
    Ipv6Check ipv6_supported;
    CoreFactory start_core;
    // The client's log (the logger of the default name).
    std::function<runtime_support::Logger&()> log;

    // The real operations of this machine.
    static EngineHooks system();
};

}  // namespace orvantix::vpn_engine
