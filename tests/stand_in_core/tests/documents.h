// Hand-written documents of the shapes the client's builders produce, with fixed ports that
// tests replace.
#pragma once

#include "base/json_text.h"

namespace orvantix::stand_in::testing {

using json::Json;

// A tunnel for a server carried by sing-box: TUN, "health-in" on 20001 and "health-route" on
// 20002 (user "orvantix", password "pw"), VLESS REALITY server "v.example", bypass network
// 203.0.113.7/32, bypass domain "ru.example", IPv6 off.
Json tunnel_document();
// The same tunnel for a server carried by Xray: "proxy" is a SOCKS5 hop to 127.0.0.1:20003 with
// user "orvantix", password "pw".
Json xray_tunnel_document();
// The server test's sing-box document: "s0-in" on 20011 to Hysteria2 "h.example", "s1-in" on
// 20012 to VLESS ws "w.example"; user "checks", password "P".
Json tester_document();
// An Xray document of two entries: "a" on 20021 to REALITY "x.example", "b" on 20022 to gRPC
// TLS "y.example"; user "checks", password "P".
Json xray_document();

}  // namespace orvantix::stand_in::testing
