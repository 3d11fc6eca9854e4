// Запуск/остановка sing-box (TUN-режим). Требует прав администратора.
//
// The tunnel engine brings one tunnel up for one server and takes it down again: one sing-box
// core in TUN mode and, for a server with VLESS encryption, one Xray core in front of it that
// sing-box reaches through a local SOCKS5 port. While it starts, it decides whether the tunnel
// carries IPv6 by running the IPv6 check through a core that reaches the server directly.
//
// One thread uses an engine (the connection supervisor's worker); another thread may only set
// the cancel event of a running start. The engine holds no lock and no thread of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/cancel_event.h"
#include "foundation/split_tunnel.h"
#include "foundation/vless.h"
#include "probes/network_interface.h"
#include "probes/tunnel_view.h"
#include "tunnel/builtin_settings.h"
#include "tunnel/engine.h"
#include "tunnel/engine_hooks.h"
#include "tunnel/port_reservation.h"
#include "tunnel/tunnel_core.h"

namespace orvantix::vpn_engine {

// The fixed user name of every local inbound of the tunnel's cores.
inline constexpr const char* kProxyUsername = "orvantix";

class VpnEngine : public Engine {
  public:
    // Starts nothing.
    VpnEngine();
    explicit VpnEngine(EngineHooks hooks);
    VpnEngine(const VpnEngine&) = delete;
    VpnEngine& operator=(const VpnEngine&) = delete;

    // Blocks until the tunnel for `server` is up, or throws. Checks, before touching an earlier
    // tunnel: administrator rights (RuntimeFailure "Для VPN нужны права администратора"), then
    // the core files, sing-box first (RuntimeFailure "Отсутствует движок VPN: <file name>.
    // Переустановите приложение."). Then it stops the earlier tunnel, finds the physical
    // interface, makes fresh credentials and three free ports reserved in the process until
    // stop (port_reservation.h), runs the IPv6 check (through the Xray core, which stays up, or
    // a temporary sing-box core without TUN) and starts sing-box. Any failure after the earlier
    // tunnel went down leaves the engine stopped: the interface lookup's and port draw's OsError,
    // the configuration builders' InvalidValueError, the cores' failures, and InterruptedError
    // "Подключение отменено" when the cancel event is set. The event is looked at only in the
    // readiness waits, in the IPv6 check, before the tunnel's configuration is built and once the
    // tunnel is up.
    void start(const vless::VlessServer& server, const split_tunnel::BypassLists& bypass = {},
               const StartOptions& options = {}) override;

    // Closes the tunnel core, then the Xray core, sets both ports to 0 and releases the reserved
    // ports. A core that fails to close is dropped all the same; the failures are logged as one
    // warning. Never throws.
    void stop() noexcept override;

    // The tunnel core runs, and so does the Xray core when there is one.
    bool is_running() override;

    // Loopback port of the inbound "health-in", always routed to the server; 0 when stopped.
    int health_port() const override { return health_port_; }
    // Loopback port of the inbound "health-route", which follows the tunnel's normal routing and
    // DNS; 0 when stopped.
    int route_port() const override { return route_port_; }
    // Credentials of every local inbound of the tunnel's cores; made anew at every start.
    std::string username() const override { return username_; }
    std::string password() const override { return password_; }

    // Loopback port of the Xray core's SOCKS5 inbound, drawn at every start (also when no Xray
    // core runs); 0 before the first start.
    int socks_port() const { return socks_port_; }
    // The IPv6 decision of the last start.
    bool ipv6_enabled() const { return ipv6_enabled_; }
    // The physical interface found by the last start.
    const std::optional<network_interface::NetworkInterface>& interface() const {
        return interface_;
    }
    // The resolver address given to the last start.
    const std::string& dns_server() const { return dns_server_; }
    // The tunnel's sing-box core and the Xray core; null when absent.
    const TunnelCore* tun() const { return tun_.get(); }
    const TunnelCore* transport() const { return transport_.get(); }

  private:
    void draw_ports();
    void start_cores(const vless::VlessServer& server, bool needs_xray,
                     const split_tunnel::BypassLists& bypass, const CancelEvent& cancel);
    bool check_ipv6_through_xray(const vless::VlessServer& server, const CancelEvent& cancel);
    bool check_ipv6_through_capability_core(const vless::VlessServer& server,
                                            const CancelEvent& cancel);

    EngineHooks hooks_;
    // Held from the port draw until stop; declared before the cores so that it outlives them.
    PortReservation ports_;
    std::unique_ptr<TunnelCore> tun_;
    std::unique_ptr<TunnelCore> transport_;
    int health_port_ = 0;
    int route_port_ = 0;
    int socks_port_ = 0;
    bool ipv6_enabled_ = false;
    std::string username_;
    std::string password_;
    std::optional<network_interface::NetworkInterface> interface_;
    std::string dns_server_{tunnel_builtin::PRIMARY_RESOLVER_V4};
};

}  // namespace orvantix::vpn_engine
