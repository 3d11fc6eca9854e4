// Connection supervision.
#pragma once

#include <string>

#include "foundation/vless.h"

namespace orvantix::connection_manager {

// The server's identity: the first 24 lower-case hexadecimal digits of SHA-256 over the UTF-8
// identity text (server_identity.h). Only address, port, network, security, sni and path count.
// The value is stored in users' settings, so it never changes between runs or versions. Pure.
std::string server_key(const vless::VlessServer& server);

}  // namespace orvantix::connection_manager
