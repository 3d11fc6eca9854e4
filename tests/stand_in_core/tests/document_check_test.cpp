// The document checks, in process: the builders' shapes pass, and each kind of fault a builder
// could make is refused with its place named.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "document_schema.h"
#include "documents.h"

namespace orvantix::stand_in::testing {
namespace {

// Runs the check and returns its refusal text, or an empty string when the document passes, so
// both suites compare one string; exceptions of any other type are not caught here.
std::string fault_of(Role role, const Json& doc) {
    try {
        validate(role, doc);
    } catch (const DocumentError& e) {
        return e.what();
    }
    return "";
}

// One document that must pass: a builder called fresh for each test, an optional patch, and the
// role that selects the schema it is checked against.
struct Accepted {
    const char* name;
    Role role;
    std::function<Json()> make;
    const char* patch;  // RFC 6902 operations applied to the document, or empty
};

// Test names and failure reports show the case by its name.
void PrintTo(const Accepted& c, std::ostream* os) {
    *os << c.name;
}

class AcceptedDocument : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedDocument, PassesTheCheck) {
    Json doc = GetParam().make();
    // An empty patch is skipped by its first character, so unchanged builder output is checked
    // without parsing an empty text.
    if (*GetParam().patch != '\0') {
        // The operations apply in order, each to the result of the previous one, so an index in a
        // later operation names the already changed array.
        doc = doc.patch(Json::parse(GetParam().patch));
    }
    EXPECT_EQ(fault_of(GetParam().role, doc), "");
}

// Removals go from the highest index down so the earlier ones do not shift later paths: in
// "capability", /inbounds/2 goes before /inbounds/0, while removing 0 first would move
// health-route to index 1 and the second removal would miss it; route rules 8, 7, 6 follow the
// same order. "xray_no_entries" shows that empty inbound, outbound and rule lists pass. The last
// argument names each test after its case, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Builders, AcceptedDocument,
    ::testing::Values(
        Accepted{"tunnel", Role::SingBox, tunnel_document, ""},
        Accepted{"xray_tunnel", Role::SingBox, xray_tunnel_document, ""},
        Accepted{"tester", Role::SingBox, tester_document, ""},
        Accepted{"xray", Role::Xray, xray_document, ""},
        // The temporary check core: TUN removed, no route port, no bypass lists, IPv6 off.
        Accepted{"capability", Role::SingBox, tunnel_document,
                 R"([{"op": "remove", "path": "/inbounds/2"},
                     {"op": "remove", "path": "/inbounds/0"},
                     {"op": "remove", "path": "/dns/rules/2"},
                     {"op": "remove", "path": "/route/rules/8"},
                     {"op": "remove", "path": "/route/rules/7"},
                     {"op": "remove", "path": "/route/rules/6"}])"},
        // IPv6 on, server given by address: no AAAA, no domain rule, no rejection.
        Accepted{"ipv6_on", Role::SingBox, tunnel_document,
                 R"([{"op": "remove", "path": "/dns/rules/1"},
                     {"op": "remove", "path": "/dns/rules/0"},
                     {"op": "remove", "path": "/route/rules/3"},
                     {"op": "replace", "path": "/outbounds/0/server", "value": "192.0.2.10"}])"},
        Accepted{"empty_credentials", Role::SingBox, tunnel_document,
                 R"([{"op": "replace", "path": "/inbounds/1/users/0",
                      "value": {"username": "", "password": ""}}])"},
        Accepted{"grpc_httpupgrade_plain_hysteria2", Role::SingBox, tester_document,
                 R"([{"op": "remove", "path": "/outbounds/0/obfs"},
                     {"op": "replace", "path": "/outbounds/1/transport",
                      "value": {"type": "httpupgrade", "path": "/", "host": ""}},
                     {"op": "add", "path": "/outbounds/-", "value":
                      {"type": "vless", "tag": "s2", "server": "g.example", "server_port": 443,
                       "uuid": "u", "packet_encoding": "xudp",
                       "tls": {"enabled": true, "server_name": "g.example", "insecure": false,
                               "utls": {"enabled": true, "fingerprint": "chrome"}},
                       "transport": {"type": "grpc", "service_name": ""}}}])"},
        Accepted{"xray_open_inbound_ws", Role::Xray, xray_document,
                 R"([{"op": "replace", "path": "/inbounds/0/settings",
                      "value": {"auth": "noauth", "udp": true, "ip": "127.0.0.1"}},
                     {"op": "replace", "path": "/outbounds/1/streamSettings/network",
                      "value": "ws"},
                     {"op": "move", "from": "/outbounds/1/streamSettings/grpcSettings",
                      "path": "/outbounds/1/streamSettings/wsSettings"},
                     {"op": "replace", "path": "/outbounds/1/streamSettings/wsSettings",
                      "value": {"path": "/", "host": ""}}])"},
        Accepted{"xray_no_entries", Role::Xray, xray_document,
                 R"([{"op": "replace", "path": "/inbounds", "value": []},
                     {"op": "replace", "path": "/outbounds", "value": []},
                     {"op": "replace", "path": "/routing/rules", "value": []}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// One document that must be refused; unlike Accepted, the patch is always parsed, so an unchanged
// document takes "[]".
struct Refused {
    const char* name;
    Role role;
    std::function<Json()> make;
    const char* patch;
    // Compared as the whole string, so any change to a message's place or wording in the checks
    // needs the same change here.
    const char* fault;  // the whole message of the refusal
};

// Test names and failure reports show the case by its name.
void PrintTo(const Refused& c, std::ostream* os) {
    *os << c.name;
}

class RefusedDocument : public ::testing::TestWithParam<Refused> {};

// The document is built and patched fresh for each case, so no case sees another's changes.
TEST_P(RefusedDocument, NamesTheFault) {
    const Json doc = GetParam().make().patch(Json::parse(GetParam().patch));
    EXPECT_EQ(fault_of(GetParam().role, doc), GetParam().fault);
}

// Several expected places follow from how the patch shifts entries. In "response_before_evaluate",
// moving DNS rule 3 (the evaluate tagged "primary") to the end makes old rule 4, which matches
// "primary", the new rule 3, with no earlier rule carrying that tag, hence dns.rules[3]. In
// "same_listen_port", inbound 2 takes 20001, already held by inbound 1, and the later entry is
// named. "dangling_route_inbound" uses "s1", which is an outbound tag, showing that inbound and
// outbound tags are looked up apart. "dangling_domain_resolver" names "proxy-dns", which exists
// only in the tunnel document, not in the tester one. "utls_on_hysteria2_tls" shows that the keys
// allowed under tls depend on the outbound type, since the vless outbound in the same document
// carries utls. In "ip_version_five" the number 5 is reported quoted, as "5".
INSTANTIATE_TEST_SUITE_P(
    SingBox, RefusedDocument,
    ::testing::Values(
        Refused{"unknown_top_key", Role::SingBox, tunnel_document,
                R"([{"op": "add", "path": "/experimental", "value": {}}])",
                R"(document: unknown key "experimental")"},
        Refused{"unknown_nested_key", Role::SingBox, tunnel_document,
                R"([{"op": "add", "path": "/outbounds/0/tls/utls/extra", "value": 1}])",
                R"(outbounds[0].tls.utls: unknown key "extra")"},
        Refused{"utls_on_hysteria2_tls", Role::SingBox, tester_document,
                R"([{"op": "add", "path": "/outbounds/0/tls/utls",
                     "value": {"enabled": true, "fingerprint": "chrome"}}])",
                R"(outbounds[0].tls: unknown key "utls")"},
        Refused{"missing_key", Role::SingBox, tunnel_document,
                R"([{"op": "remove", "path": "/inbounds/1/users"}])",
                R"(inbounds[1]: missing key "users")"},
        Refused{"missing_top_key", Role::SingBox, tester_document,
                R"([{"op": "remove", "path": "/dns"}])", R"(document: missing key "dns")"},
        Refused{"port_as_text", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/inbounds/1/listen_port", "value": "20001"}])",
                "inbounds[1].listen_port: expected an integer"},
        Refused{"port_as_fraction", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/outbounds/0/server_port", "value": 443.0}])",
                "outbounds[0].server_port: expected an integer"},
        Refused{"port_zero", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/inbounds/2/listen_port", "value": 0}])",
                "inbounds[2].listen_port: 0 is outside 1..65535"},
        Refused{"port_too_big", Role::SingBox, tester_document,
                R"([{"op": "replace", "path": "/outbounds/1/server_port", "value": 65536}])",
                "outbounds[1].server_port: 65536 is outside 1..65535"},
        Refused{"same_listen_port", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/inbounds/2/listen_port", "value": 20001}])",
                R"(inbounds[2].listen_port: duplicate listen port "20001")"},
        Refused{"boolean_as_text", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/route/auto_detect_interface", "value": "true"}])",
                "route.auto_detect_interface: expected true or false"},
        Refused{"version_as_number", Role::SingBox, xray_tunnel_document,
                R"([{"op": "replace", "path": "/outbounds/0/version", "value": 5}])",
                "outbounds[0].version: expected a text"},
        Refused{"dangling_route_outbound", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/route/rules/2/outbound", "value": "bypass"}])",
                R"(route.rules[2].outbound: names no outbound "bypass")"},
        Refused{"dangling_route_inbound", Role::SingBox, tester_document,
                R"([{"op": "replace", "path": "/route/rules/1/inbound/0", "value": "s1"}])",
                R"(route.rules[1].inbound[0]: names no inbound "s1")"},
        Refused{"dangling_final", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/route/final", "value": "tunnel"}])",
                R"(route.final: names no outbound "tunnel")"},
        Refused{"dangling_detour", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/dns/servers/2/detour", "value": "bypass"}])",
                R"(dns.servers[2].detour: names no outbound "bypass")"},
        Refused{"dangling_dns_server", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/dns/rules/1/server", "value": "remote-dns"}])",
                R"(dns.rules[1].server: names no DNS server "remote-dns")"},
        Refused{"dangling_domain_resolver", Role::SingBox, tester_document,
                R"([{"op": "replace", "path": "/route/default_domain_resolver/server",
                     "value": "proxy-dns"}])",
                R"(route.default_domain_resolver.server: names no DNS server "proxy-dns")"},
        Refused{"response_before_evaluate", Role::SingBox, tunnel_document,
                R"([{"op": "move", "from": "/dns/rules/3", "path": "/dns/rules/-"}])",
                R"(dns.rules[3].match_response: names no earlier DNS rule "primary")"},
        Refused{"rcode_without_response", Role::SingBox, tunnel_document,
                R"([{"op": "remove", "path": "/dns/rules/4/match_response"}])",
                R"(dns.rules[4]: "response_rcode" needs "match_response")"},
        Refused{"duplicate_outbound_tag", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/outbounds/1/tag", "value": "proxy"}])",
                R"(outbounds[1].tag: duplicate outbound "proxy")"},
        Refused{"empty_tag", Role::SingBox, tester_document,
                R"([{"op": "replace", "path": "/inbounds/0/tag", "value": ""}])",
                "inbounds[0].tag: must not be empty"},
        Refused{"two_users", Role::SingBox, tunnel_document,
                R"([{"op": "add", "path": "/inbounds/1/users/-",
                     "value": {"username": "b", "password": "c"}}])",
                "inbounds[1].users: expected exactly 1 item(s)"},
        Refused{"user_without_password", Role::SingBox, tester_document,
                R"([{"op": "remove", "path": "/inbounds/0/users/0/password"}])",
                R"(inbounds[0].users[0]: missing key "password")"},
        Refused{"inbound_on_all_addresses", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/inbounds/1/listen", "value": "0.0.0.0"}])",
                R"(inbounds[1].listen: "0.0.0.0" is not one of: 127.0.0.1)"},
        Refused{"hop_bound_to_interface", Role::SingBox, xray_tunnel_document,
                R"([{"op": "add", "path": "/outbounds/0/bind_interface", "value": "eth0"}])",
                R"(outbounds[0]: unknown key "bind_interface")"},
        Refused{"hop_off_loopback", Role::SingBox, xray_tunnel_document,
                R"([{"op": "replace", "path": "/outbounds/0/server", "value": "192.0.2.1"}])",
                R"(outbounds[0].server: "192.0.2.1" is not one of: 127.0.0.1)"},
        Refused{"unknown_outbound_type", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/outbounds/1/type", "value": "block"}])",
                "outbounds[1].type: expected one of: vless, hysteria2, socks, direct"},
        Refused{"outbound_on_sniff_rule", Role::SingBox, tunnel_document,
                R"([{"op": "add", "path": "/route/rules/4/outbound", "value": "direct"}])",
                R"(route.rules[4]: unknown key "outbound")"},
        Refused{"no_drop_on_hijack", Role::SingBox, tunnel_document,
                R"([{"op": "add", "path": "/route/rules/1/no_drop", "value": true}])",
                R"(route.rules[1]: unknown key "no_drop")"},
        Refused{"rule_without_outbound", Role::SingBox, tunnel_document,
                R"([{"op": "remove", "path": "/route/rules/2/outbound"}])",
                R"(route.rules[2]: missing key "outbound")"},
        Refused{"resolver_by_name", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/dns/servers/0/server", "value": "dns.example"}])",
                R"(dns.servers[0].server: "dns.example" is not an IP address)"},
        Refused{"timeout_without_unit", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/dns/rules/3/timeout", "value": "2"}])",
                R"(dns.rules[3].timeout: "2" is not a duration)"},
        Refused{"network_without_prefix", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/route/rules/6/ip_cidr/0",
                     "value": "203.0.113.7"}])",
                R"(route.rules[6].ip_cidr[0]: "203.0.113.7" is not a network in CIDR form)"},
        Refused{"ip_version_five", Role::SingBox, tunnel_document,
                R"([{"op": "replace", "path": "/route/rules/3/ip_version", "value": 5}])",
                R"(route.rules[3].ip_version: "5" is not one of: 4, 6)"}),
    [](const auto& info) { return std::string(info.param.name); });

// "duplicate_port" gives inbound b the 20021 of inbound a; "unrouted_inbound" drops the only rule
// for b, and the fault is placed on the whole document. "open_inbound_with_accounts" keeps the
// accounts that the accepted "xray_open_inbound_ws" case removes with them. "sing_box_document"
// passes the tester document unchanged under the Xray role, and the expected refusal is the
// unknown key in log rather than any other mismatch, which pins down which fault is reported
// first.
INSTANTIATE_TEST_SUITE_P(
    Xray, RefusedDocument,
    ::testing::Values(
        Refused{"unknown_key", Role::Xray, xray_document,
                R"([{"op": "add", "path": "/inbounds/0/settings/userLevel", "value": 0}])",
                R"(inbounds[0].settings: unknown key "userLevel")"},
        Refused{"password_auth_without_accounts", Role::Xray, xray_document,
                R"([{"op": "remove", "path": "/inbounds/1/settings/accounts"}])",
                R"(inbounds[1].settings: "auth" "password" needs "accounts")"},
        Refused{"open_inbound_with_accounts", Role::Xray, xray_document,
                R"([{"op": "replace", "path": "/inbounds/0/settings/auth", "value": "noauth"}])",
                R"(inbounds[0].settings: "accounts" is not allowed with "auth" "noauth")"},
        Refused{"dangling_outbound_tag", Role::Xray, xray_document,
                R"([{"op": "replace", "path": "/routing/rules/1/outboundTag", "value": "c"}])",
                R"(routing.rules[1].outboundTag: names no outbound "c")"},
        Refused{"dangling_inbound_tag", Role::Xray, xray_document,
                R"([{"op": "replace", "path": "/routing/rules/0/inboundTag/0", "value": "c"}])",
                R"(routing.rules[0].inboundTag[0]: names no inbound "c")"},
        Refused{"unrouted_inbound", Role::Xray, xray_document,
                R"([{"op": "remove", "path": "/routing/rules/1"}])",
                R"(document: inbound "b" is used by no rule)"},
        Refused{"duplicate_port", Role::Xray, xray_document,
                R"([{"op": "replace", "path": "/inbounds/1/port", "value": 20021}])",
                R"(inbounds[1].port: duplicate listen port "20021")"},
        Refused{"reality_without_key", Role::Xray, xray_document,
                R"([{"op": "replace",
                     "path": "/outbounds/0/streamSettings/realitySettings/password",
                     "value": ""}])",
                "outbounds[0].streamSettings.realitySettings.password: must not be empty"},
        Refused{"tls_without_settings", Role::Xray, xray_document,
                R"([{"op": "remove", "path": "/outbounds/1/streamSettings/tlsSettings"}])",
                R"(outbounds[1].streamSettings: "security" "tls" needs "tlsSettings")"},
        Refused{
            "transport_settings_of_other_network", Role::Xray, xray_document,
            R"([{"op": "add", "path": "/outbounds/1/streamSettings/wsSettings",
                     "value": {"path": "/", "host": ""}}])",
            R"(outbounds[1].streamSettings: "wsSettings" is not allowed with "network" "grpc")"},
        Refused{"unbound_outbound", Role::Xray, xray_document,
                R"([{"op": "remove", "path": "/outbounds/0/streamSettings/sockopt/interface"}])",
                R"(outbounds[0].streamSettings.sockopt: missing key "interface")"},
        Refused{"user_without_encryption", Role::Xray, xray_document,
                R"([{"op": "remove",
                     "path": "/outbounds/1/settings/vnext/0/users/0/encryption"}])",
                R"(outbounds[1].settings.vnext[0].users[0]: missing key "encryption")"},
        Refused{"sing_box_document", Role::Xray, tester_document, "[]",
                R"(log: unknown key "level")"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvantix::stand_in::testing
