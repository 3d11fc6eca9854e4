// Built-in addresses the tunnel relies on. Tests reach them through the stand-in core's address
// mapping, never by changing them.
#pragma once

#include <string_view>

namespace orvantix::tunnel_builtin {

// IPv4 addresses of the two public DNS-over-HTTPS resolvers. They are compared as plain text.
inline constexpr std::string_view PRIMARY_RESOLVER_V4 = "1.1.1.1";
inline constexpr std::string_view ALTERNATE_RESOLVER_V4 = "8.8.8.8";

}  // namespace orvantix::tunnel_builtin
