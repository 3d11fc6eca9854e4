// A running tunnel as the health check sees it: its two local SOCKS5 inbounds, their credentials
// and the resolver that answers inside the tunnel. The tunnel engine implements it.
#pragma once

#include <string>

#include "probes/builtin_settings.h"

namespace orvantix::probes {

class TunnelView {
  public:
    virtual ~TunnelView() = default;

    // Whether the tunnel's cores are still up. Not const: answering may reap an exited process.
    virtual bool is_running() = 0;
    // The inbound that always goes through the tunnel to the server.
    virtual int health_port() const = 0;
    // The inbound that follows the tunnel's normal routing and DNS; 0 when there is none.
    virtual int route_port() const = 0;
    // Credentials of both inbounds.
    virtual std::string username() const = 0;
    virtual std::string password() const = 0;

    // The resolver of the routed check: the tunnel's own resolver unless overridden.
    virtual std::string probe_dns_address() const { return std::string(kTunnelResolver); }
    virtual int probe_dns_port() const { return kTunnelResolverPort; }
};

}  // namespace orvantix::probes
