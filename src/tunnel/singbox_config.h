// The sing-box document of a tunnel: a TUN adapter that takes all traffic, a DNS chain through
// the tunnel with a fallback resolver, split routing past the tunnel, and password-protected
// local inbounds for the health checks. Pure: every call returns a new document.
#pragma once

#include <string>
#include <string_view>

#include "base/json_text.h"
#include "foundation/split_tunnel.h"
#include "foundation/vless.h"
#include "tunnel/builtin_settings.h"

namespace orvantix::singbox_config {

inline constexpr std::string_view TUN_INTERFACE = "orvantix-vpn";
inline constexpr std::string_view TUN_ADDRESS = "172.19.0.1/30";
// Also the tunnel's resolver, queried on port 53 by the probes.
inline constexpr std::string_view TUN_DNS = "172.19.0.2";

// A port of 0 leaves its inbound out.
struct SingboxOptions {
    int socks_port = 0;  // Xray's local SOCKS5 inbound, for servers that need Xray
    std::string username;
    std::string password;        // of the Xray inbound and both health inbounds
    int health_port = 0;         // "health-in": always through the tunnel
    std::string interface_name;  // physical interface to bind the outbounds to; empty: none
    std::string dns_server{tunnel_builtin::PRIMARY_RESOLVER_V4};
    bool ipv6_enabled = false;  // IPv6 passed its check; still off while domains are bypassed
    int route_port = 0;         // "health-route": follows the ordinary routing
};

// The whole document. Throws InvalidValueError "Не запущен транспорт Xray" for a server that
// needs Xray without `socks_port`, and passes on the errors of build_outbound.
json::Json build_config(const vless::VlessServer& server,
                        const split_tunnel::BypassLists& bypass = {},
                        const SingboxOptions& options = {});

// The outbound that reaches the server itself. Throws InvalidValueError for a VLESS server whose
// transport (checked first) or security this client does not carry.
json::Json build_outbound(const vless::VlessServer& server, std::string_view tag = "proxy");

// True exactly for a VLESS server with an encryption other than "none": the only servers carried
// by the Xray core.
bool uses_xray(const vless::VlessServer& server);

// An IPv4 literal (four decimal parts 0-255, no leading zeros) or an IPv6 literal, optionally
// with a zone. Never throws.
bool is_ip(std::string_view value);

// The route rules without the health rule. `ipv6_enabled` is taken as given here.
json::Json route_rules(const split_tunnel::BypassLists& bypass, bool ipv6_enabled = false);

}  // namespace orvantix::singbox_config
