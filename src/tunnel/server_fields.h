// Reading a server record for the outbound builders of both cores: fallbacks of optional fields
// and the checks that refuse a server this client cannot carry.
#pragma once

#include <optional>
#include <string>

#include "foundation/vless.h"

namespace orvantix::server_fields {

// The field when it is present and not empty, else `fallback`.
std::string text_or(const std::optional<std::string>& field, std::string fallback);

// The TLS server name: `sni`, else the address.
std::string server_name(const vless::VlessServer& server);

// The host of ws and httpupgrade transports: `host`, else `sni`, else empty.
std::string upgrade_host(const vless::VlessServer& server);

// The gRPC service name: `path` without any leading "/".
std::string grpc_service_name(const vless::VlessServer& server);

// Throws InvalidValueError unless the transport and then the security are ones this client
// carries over VLESS.
void check_vless_transport(const vless::VlessServer& server);

}  // namespace orvantix::server_fields
