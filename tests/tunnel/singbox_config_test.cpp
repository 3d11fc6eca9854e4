/*
 * Builds sing-box documents and single outbounds from fixed server descriptions and compares them
 * with stored golden files, then checks the route rule list, the DNS rule order with IPv6 on, the
 * choice of Xray and the address-literal test directly. Each factory below returns a fresh
 * VlessServer with only the fields its case needs, so every other field keeps its default. The
 * golden cases run build_config or build_outbound lazily through lambdas, and the named golden
 * file holds the JSON each must produce.
 */
#include "tunnel/singbox_config.h"

#include <gtest/gtest.h>

#include "config_golden.h"

namespace orvantix::singbox_config {
namespace {

using json::Json;
using split_tunnel::BypassLists;
using vless::VlessServer;

// Reality over plain tcp with a vision flow; its address "de1.example.net" reappears as the
// expected domain of the server-name DNS rule, so changing one means changing both.
VlessServer reality_tcp() {
    VlessServer s;
    s.address = "de1.example.net";
    s.port = 443;
    s.uuid = "u-1";
    s.flow = "xtls-rprx-vision";
    s.security = "reality";
    s.network = "tcp";
    s.sni = "www.example.com";
    s.pbk = "PBK";
    return s;
}

// Both a path and a host distinct from the sni, so the golden file shows which name each key
// takes.
VlessServer tls_ws() {
    VlessServer s;
    s.address = "nl2.example.org";
    s.port = 8443;
    s.uuid = "u-3";
    s.security = "tls";
    s.network = "ws";
    s.sni = "cdn.example.org";
    s.fp = "firefox";
    s.path = "/ws";
    s.host = "front.example.org";
    return s;
}

// Transport and security are nonsense on purpose: a Hysteria2 server never has them read.
VlessServer hysteria2_obfs() {
    VlessServer s;
    // An IPv6 literal rather than a name, the case the bypass-off golden document relies on for
    // having no domain rule.
    s.address = "2001:db8::10";
    s.port = 8443;
    s.security = "none";
    s.network = "weird";
    s.sni = "hy.example.com";
    s.protocol = "hysteria2";
    s.password = "hy-pass";
    s.obfs = "salamander";
    s.obfs_password = "ob-pass";
    return s;
}

// obfs_password is set while obfs is left unset, the sni is empty and the password is non-ASCII,
// so the golden file fixes how each of these comes out.
VlessServer hysteria2_plain() {
    VlessServer s;
    s.address = "198.51.100.7";
    s.port = 443;
    s.sni = "";
    s.protocol = "hysteria2";
    s.password = "пароль-1";
    s.obfs_password = "unused";
    s.insecure = true;
    return s;
}

// A vless server with a non-empty encryption other than "none", which uses_xray accepts, so
// build_config must route it through Xray.
VlessServer xray_carried() {
    VlessServer s;
    s.address = "x1.example.net";
    s.port = 8443;
    s.uuid = "u-2";
    s.encryption = "mlkem768x25519plus.native.0rtt.KEY";
    s.security = "reality";
    s.network = "grpc";
    s.pbk = "PBK2";
    return s;
}

// Repeated leading slashes in the path; the golden file fixes the gRPC service name derived from
// it.
VlessServer tls_grpc() {
    VlessServer s;
    s.address = "gr.example.com";
    s.port = 443;
    s.uuid = "u-4";
    s.security = "tls";
    s.network = "grpc";
    s.path = "///svc/Tun";
    return s;
}

// Every optional field present but empty.
VlessServer reality_httpupgrade_bare() {
    VlessServer s;
    s.address = "hu.example.com";
    s.port = 2053;
    s.uuid = "u-5";
    // Empty strings rather than unset values, so the output shows how present-but-empty is
    // treated.
    s.flow = "";
    s.security = "reality";
    s.network = "httpupgrade";
    s.sni = "";
    s.fp = "safari";
    s.sid = "";
    return s;
}

// Host set to an empty string while sni is set; compare the ws case in transport_config_test,
// where an absent host gives no headers.
VlessServer tls_ws_no_host() {
    VlessServer s;
    s.address = "ws.example.com";
    s.port = 443;
    s.uuid = "u-6";
    s.security = "tls";
    s.network = "ws";
    s.sni = "sni.example.com";
    s.host = "";
    return s;
}

using testing::GoldenCase;
using testing::GoldenDocument;

// Each GoldenCase pairs a golden file with a builder that runs only when its test does;
// golden_case_name names the generated tests.
INSTANTIATE_TEST_SUITE_P(
    Singbox, GoldenDocument,
    ::testing::Values(
        // No keyword at all: IPv6 off, primary resolver, no binding, only the TUN inbound.
        GoldenCase{"singbox_reality_defaults.json", [] { return build_config(reality_tcp()); }},
        // Bypass on: the domains keep IPv6 off although it passed its check.
        GoldenCase{"singbox_tls_ws_bypass_on.json",
                   [] {
                       // Every option is given and ipv6_enabled is true, yet because the domain
                       // list is non-empty the document must still come out with IPv6 off.
                       return build_config(
                           tls_ws(),
                           BypassLists{.domains = {"yandex.ru", "vk.com"},
                                       .processes = {"lgc.exe", "MAX.exe"},
                                       .ips = {"192.0.2.10/32", "198.51.100.20/32"}},
                           {.socks_port = 20001,
                            .username = "orvantix",
                            .password = "pw-1",
                            .health_port = 20002,
                            .interface_name = "eth0",
                            .ipv6_enabled = true,
                            .route_port = 20003});
                   }},
        // Bypass off and an IP literal: no AAAA, domain or rejection rule.
        GoldenCase{"singbox_hysteria2_ipv6_bypass_off.json",
                   [] {
                       // No socks_port or route_port is given, so those options keep their
                       // defaults.
                       return build_config(hysteria2_obfs(),
                                           BypassLists{.processes = {"lgc.exe", "wotlauncher.exe"},
                                                       .ips = {"203.0.113.30/32"}},
                                           {.username = "orvantix",
                                            .password = "pw-2",
                                            .health_port = 20002,
                                            .interface_name = "enp3s0",
                                            .ipv6_enabled = true});
                   }},
        // Through Xray: the SOCKS5 "proxy" is never bound; the alternate resolver swaps the
        // fallback.
        GoldenCase{"singbox_xray_route_port.json",
                   [] {
                       // Empty bypass lists and a custom dns_server; the comment above says the
                       // latter swaps the fallback resolver.
                       return build_config(xray_carried(), {},
                                           {.socks_port = 20001,
                                            .username = "orvantix",
                                            .password = "pw-3",
                                            .interface_name = "eth0",
                                            .dns_server = "8.8.8.8",
                                            .route_port = 20004});
                   }},
        GoldenCase{"singbox_outbound_tls_grpc.json",
                   [] { return build_outbound(tls_grpc(), "node-1"); }},
        GoldenCase{"singbox_outbound_reality_httpupgrade.json",
                   [] { return build_outbound(reality_httpupgrade_bare()); }},
        GoldenCase{"singbox_outbound_ws_no_host.json",
                   [] { return build_outbound(tls_ws_no_host()); }},
        GoldenCase{"singbox_outbound_hysteria2_plain.json",
                   [] { return build_outbound(hysteria2_plain()); }}),
    testing::golden_case_name);

TEST(SingboxConfig, RouteRulesTakeTheIpv6FlagAsGiven) {
    // Only build_config turns IPv6 off for bypassed domains; the rule list itself obeys the flag.
    const BypassLists lists{.domains = {"ok.ru"}};
    // With the flag true the list has five rules and none rejects IPv6; the bypassed domain rule
    // comes last.
    EXPECT_EQ(
        json::dump(route_rules(lists, true)),
        R"([{"port": 53, "action": "hijack-dns"}, {"ip_is_private": true, "outbound": "direct"}, )"
        R"({"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"}, )"
        R"({"domain_suffix": ["ok.ru"], "outbound": "direct"}])");
    // With the flag false the IPv6 reject rule takes index 2, after the private-address rule and
    // before sniff.
    EXPECT_EQ(route_rules(lists, false)[2],
              Json::parse(R"({"ip_version": 6, "action": "reject", "no_drop": true})"));
}

// With IPv6 on and no bypass lists, there are five DNS rules: the server's own name pinned to
// local-dns first, then an evaluate rule, and no route rule filters on ip_version.
TEST(SingboxConfig, WithIpv6OnTheServerNameRuleLeadsTheDnsRules) {
    SingboxOptions options;
    options.ipv6_enabled = true;
    const Json config = build_config(reality_tcp(), {}, options);
    const Json& dns_rules = config.at("dns").at("rules");
    ASSERT_EQ(dns_rules.size(), 5u);
    EXPECT_EQ(json::dump(dns_rules[0]),
              R"({"domain": ["de1.example.net"], "server": "local-dns"})");
    EXPECT_EQ(dns_rules[1].at("action"), "evaluate");
    for (const Json& rule : config.at("route").at("rules")) {
        EXPECT_FALSE(rule.contains("ip_version")) << json::dump(rule);
    }
}

// Xray is chosen only for the vless protocol with an encryption that is neither empty nor exactly
// "none"; the match is case-sensitive, so "None" selects Xray, and hysteria2 never does, whatever
// its encryption.
TEST(SingboxConfig, UsesXrayOnlyForVlessEncryption) {
    struct Case {
        std::string protocol;
        std::string encryption;
        bool expected;
    };
    for (const auto& c :
         std::vector<Case>{{"vless", "", false},
                           {"vless", "none", false},
                           {"vless", "None", true},
                           {"vless", "mlkem768x25519plus.native.0rtt.KEY", true},
                           {"hysteria2", "mlkem768x25519plus.native.0rtt.KEY", false}}) {
        SCOPED_TRACE(c.protocol + " / " + c.encryption);
        VlessServer server;
        server.encryption = c.encryption;
        server.protocol = c.protocol;
        EXPECT_EQ(uses_xray(server), c.expected);
    }
}

TEST(SingboxConfig, IsIpAcceptsOnlyAddressLiterals) {
    struct Case {
        std::string value;
        bool expected;
    };
    // Leading zeros, surrounding spaces, a zone on IPv4, brackets and names are refused; an IPv6
    // zone is accepted only when non-empty and single. The length-9 string keeps its embedded NUL
    // and trailing x, so the check must look at the whole value rather than stop at the NUL.
    for (const auto& c : std::vector<Case>{{"1.2.3.4", true},
                                           {"0.0.0.0", true},
                                           {"01.2.3.4", false},
                                           {"256.0.0.1", false},
                                           {"1.2.3", false},
                                           {" 1.2.3.4", false},
                                           {"1.2.3.4 ", false},
                                           {"1.2.3.4%eth0", false},
                                           {std::string("1.2.3.4\0x", 9), false},
                                           {"::1", true},
                                           {"::ffff:1.2.3.4", true},
                                           {"::ffff:01.2.3.4", false},
                                           {"1:2:3:4:5:6:7::", true},
                                           {"1:2:3:4:5:6::7:8", false},
                                           {"1::2::3", false},
                                           {"12345::", false},
                                           {"fe80::1%eth0", true},
                                           {"fe80::1%", false},
                                           {"fe80::1%a%b", false},
                                           {"[::1]", false},
                                           {"de1.example.net", false},
                                           {"", false}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(is_ip(c.value), c.expected);
    }
}

}  // namespace
}  // namespace orvantix::singbox_config
