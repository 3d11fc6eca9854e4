// The Xray document: VLESS (with VLESS encryption) behind local SOCKS5 inbounds, one inbound,
// outbound and rule per entry, so that each inbound leaves only through its own server. Pure:
// every call returns a new document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "foundation/vless.h"

namespace orvantix::xray_config {

// One server of the document; callers keep the tags distinct.
struct XrayEntry {
    std::string tag;
    int port = 0;  // loopback port of the entry's SOCKS5 inbound
    vless::VlessServer server;
};

// The whole document; every outbound is bound to `interface_name`. An empty `username` leaves
// the inbounds open. Throws InvalidValueError "Не найден сетевой интерфейс для подключения" for
// an empty interface (before the entries are looked at) and passes on the errors of
// build_xray_outbound: one unfit entry fails the whole document.
json::Json build_xray_config(const std::vector<XrayEntry>& entries, std::string_view interface_name,
                             std::string_view username = {}, std::string_view password = {});

// One VLESS outbound. Throws InvalidValueError for a transport (checked first) or security this
// client does not carry, then for a REALITY server without a public key.
json::Json build_xray_outbound(const vless::VlessServer& server, std::string_view tag = "proxy",
                               std::string_view interface_name = {});

}  // namespace orvantix::xray_config
