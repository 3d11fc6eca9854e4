/*
 * Builds the set of hooks the tunnel engine uses on a real machine. Each hook forwards to the free
 * function of the same purpose, so a test can replace any one hook and leave the rest.
 */
#include "tunnel/engine_hooks.h"

#include "probes/net_probe.h"
#include "tunnel/core_support.h"

namespace orvantix::vpn_engine {

EngineHooks EngineHooks::system() {
    EngineHooks hooks;
    hooks.is_admin = [] { return vpn_engine::is_admin(); };
    hooks.singbox_path = [] { return vpn_engine::singbox_path(); };
    hooks.xray_path = [] { return vpn_engine::xray_path(); };
    hooks.physical_interface = [] { return network_interface::physical_interface(); };
    hooks.free_local_port = [] { return vpn_engine::free_local_port(); };
    // net_probe takes the cancel event as a pointer, so the reference the hook receives is passed
    // by address.
    hooks.ipv6_supported = [](int port, const std::string& username, const std::string& password,
                              const CancelEvent& cancel) {
        return net_probe::ipv6_supported(port, username, password, &cancel);
    };
    // The factory function is stored directly rather than wrapped in a lambda.
    hooks.start_core = start_managed_core;
    hooks.log = []() -> runtime_support::Logger& { return runtime_support::get_logger(); };
    return hooks;
}

}  // namespace orvantix::vpn_engine
