// The tunnel engine as the connection supervisor drives it: start, stop and the running tunnel's
// view for the health check. VpnEngine is the real one; supervisor tests put their own in.
#pragma once

#include "base/cancel_event.h"
#include "foundation/split_tunnel.h"
#include "foundation/vless.h"
#include "probes/tunnel_view.h"
#include "tunnel/builtin_settings.h"

namespace orvantix::vpn_engine {

struct StartOptions {
    // The caller's cancel event; when empty, a private event that nobody sets.
    CancelEventPtr cancel = nullptr;
    // The tunnel's DNS resolver.
    std::string dns_server{tunnel_builtin::PRIMARY_RESOLVER_V4};
};

class Engine : public probes::TunnelView {
  public:
    // Blocks until the tunnel for `server` is up, or throws (see VpnEngine::start).
    virtual void start(const vless::VlessServer& server,
                       const split_tunnel::BypassLists& bypass = {},
                       const StartOptions& options = {}) = 0;
    // Takes the tunnel down; never throws.
    virtual void stop() noexcept = 0;
};

}  // namespace orvantix::vpn_engine
