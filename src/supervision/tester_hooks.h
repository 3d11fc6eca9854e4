// What the server tester asks of the system: the physical interface, the core files, free ports,
// the cores themselves, the client's log, the monotonic clock and how long close waits. The
// defaults are the real operations; tests put their own in.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "foundation/runtime_support.h"
#include "probes/network_interface.h"
#include "tunnel/engine_hooks.h"

namespace orvantix::server_tester {

struct TesterHooks {
    std::function<network_interface::NetworkInterface()> physical_interface;
    std::function<std::filesystem::path()> singbox_path;
    std::function<std::filesystem::path()> xray_path;
    // One draw of a free loopback port; the run reserves what it draws (port_reservation.h).
    std::function<int()> free_local_port;
    vpn_engine::EngineHooks::CoreFactory start_core;
    // The client's log (the logger of the default name).
    std::function<runtime_support::Logger&()> log;
    // Seconds on the monotonic clock: the end of a run and the repeat window.
    std::function<double()> now;
    // The longest wait of close for the test thread.
    std::chrono::duration<double> close_wait{12.0};

    // The real operations of this machine.
    static TesterHooks system();
};

}  // namespace orvantix::server_tester
