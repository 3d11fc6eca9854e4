/*
 * Wires the tester's hooks to this machine's real operations; close_wait keeps its default of 12
 * seconds.
 */
#include "supervision/tester_hooks.h"

#include "tunnel/core_support.h"
#include "tunnel/tunnel_core.h"

namespace orvantix::server_tester {

TesterHooks TesterHooks::system() {
    TesterHooks hooks;
    hooks.physical_interface = [] { return network_interface::physical_interface(); };
    hooks.singbox_path = [] { return vpn_engine::singbox_path(); };
    hooks.xray_path = [] { return vpn_engine::xray_path(); };
    hooks.free_local_port = [] { return vpn_engine::free_local_port(); };
    hooks.start_core = vpn_engine::start_managed_core;
    hooks.log = []() -> runtime_support::Logger& { return runtime_support::get_logger(); };
    // Seconds since steady_clock's unspecified epoch. Only differences between readings, such as
    // the repeat window, carry meaning.
    hooks.now = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    return hooks;
}

}  // namespace orvantix::server_tester
