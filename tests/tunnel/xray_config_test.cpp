/*
 * Checks the Xray config builder against golden JSON documents. Each GoldenCase pairs a golden
 * file name with a lambda that builds the document for it, and the helpers supply VlessServer
 * inputs that mix reality and tls security over grpc, ws, tcp and httpupgrade. The cases cover one
 * entry with a user name, two open entries, no entries, and a lone outbound built with its
 * defaults. golden_case_name gives each instantiated test its name.
 */
#include "tunnel/xray_config.h"

#include <gtest/gtest.h>

#include "config_golden.h"

namespace orvantix::xray_config {
namespace {

using json::Json;
using vless::VlessServer;

// Reality over grpc with both flow and encryption set and no sni; the path begins with two
// slashes.
VlessServer reality_grpc() {
    VlessServer s;
    s.address = "x1.example.net";
    s.port = 8443;
    s.uuid = "u-2";
    s.flow = "xtls-rprx-vision";
    s.encryption = "mlkem768x25519plus.native.0rtt.KEY";
    s.security = "reality";
    s.network = "grpc";
    s.fp = "firefox";
    s.pbk = "PBK2";
    s.sid = "0a";
    s.path = "//svc";
    return s;
}

// TLS ws without a host: Xray takes the server name as the host.
VlessServer tls_ws() {
    VlessServer s;
    s.address = "a.example.com";
    s.port = 443;
    s.uuid = "u-a";
    s.security = "tls";
    s.network = "ws";
    s.sni = "sni-a.example.com";
    s.path = "/a";
    s.host = "";
    return s;
}

// TLS over tcp with the vision flow, encryption "none", a fingerprint and no sni, path or host.
VlessServer tls_tcp() {
    VlessServer s;
    s.address = "b.example.com";
    s.port = 8443;
    s.uuid = "u-b";
    s.flow = "xtls-rprx-vision";
    s.encryption = "none";
    s.security = "tls";
    s.network = "tcp";
    s.fp = "ios";
    return s;
}

// Reality over httpupgrade with its own sni and host and no flow, the input for the lone outbound
// case.
VlessServer reality_httpupgrade() {
    VlessServer s;
    s.address = "h.example.com";
    s.port = 443;
    s.uuid = "u-h";
    s.encryption = "mlkem768x25519plus.native.600s.KEY2";
    s.security = "reality";
    s.network = "httpupgrade";
    s.sni = "real.example.com";
    s.pbk = "PBK3";
    s.path = "/up";
    s.host = "cdn.example.com";
    return s;
}

using testing::GoldenCase;
using testing::GoldenDocument;

INSTANTIATE_TEST_SUITE_P(
    Xray, GoldenDocument,
    ::testing::Values(
        GoldenCase{"xray_reality_grpc.json",
                   [] {
                       // One entry with a user name and password: the authenticated counterpart of
                       // the open case below.
                       return build_xray_config({{"proxy", 20001, reality_grpc()}}, "eth0",
                                                "orvantix", "pw");
                   }},
        // No user name: open inbounds even with a password; each rule joins its own tag.
        GoldenCase{"xray_two_entries_open.json",
                   [] {
                       // Two entries mixing the ws and tcp servers on another interface, so the
                       // rules for two tags can be checked together.
                       return build_xray_config({{"a", 1, tls_ws()}, {"b", 2, tls_tcp()}}, "wlan0",
                                                "", "secret");
                   }},
        GoldenCase{"xray_empty.json", [] { return build_xray_config({}, "eth0"); }},
        // Defaults: tag "proxy" and no interface, so sockopt keeps only the keep-alive times.
        GoldenCase{"xray_outbound_reality_httpupgrade.json",
                   [] { return build_xray_outbound(reality_httpupgrade()); }}),
    testing::golden_case_name);

}  // namespace
}  // namespace orvantix::xray_config
