/*
 * Builds the rule set that a sing-box document is checked against: a tree of named kinds, each a
 * list of typed keys with limits, starting from the kind "document". Kinds chosen by the value of
 * one key are declared with `variants`, which maps each value to the kind that then checks the
 * whole object. Keys marked `tag` name an entry in one of five namespaces and keys marked `ref`
 * point at one, so outbounds, DNS servers and DNS rules can refer to each other by tag. The schema
 * is built once and kept, and `validate` chooses between it and the Xray schema by role.
 */
#include "document_schema.h"

namespace orvantix::stand_in {

namespace {

// Namespace names shared by `s.namespaces` and by every `tag` and `ref` call below.
constexpr std::string_view kInbound = "inbound";
constexpr std::string_view kOutbound = "outbound";
constexpr std::string_view kDnsServer = "DNS server";
constexpr std::string_view kDnsRule = "DNS rule";
constexpr std::string_view kListenPort = "listen port";

// The six DNS response codes, accepted both by `response_rcode` in a match and by `rcode` in a
// predefined rule.
const std::vector<std::string_view> kRcodes = {"NOERROR",  "FORMERR", "SERVFAIL",
                                               "NXDOMAIN", "NOTIMP",  "REFUSED"};

// Returns `keys` with `more` appended. `keys` is taken by value, so the shared match lists stay
// untouched and each rule kind gets its own copy: dns_match's five keys plus a routing DNS rule's
// three keys make eight.
std::vector<KeySpec> with(std::vector<KeySpec> keys, const std::vector<KeySpec>& more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

// Fills a fresh Schema; it is reached only through singbox_schema, so the work is done once per
// process.
Schema make() {
    // What a DNS rule or a route rule may match on; each rule adds the keys of its action.
    const std::vector<KeySpec> dns_match = {
        texts("query_type")
            .optional()
            .values({"A", "AAAA", "CNAME", "HTTPS", "MX", "TXT"})
            .items(1),
        texts("domain").optional().as(Format::NonEmpty).items(1),
        texts("domain_suffix").optional().as(Format::NonEmpty).items(1),
        text("match_response").optional().ref(kDnsRule),
        text("response_rcode").optional().values(kRcodes),
    };
    // Keys a route rule may match on. Every one is optional, so a rule passes the check without
    // any of them.
    const std::vector<KeySpec> route_match = {
        texts("inbound").optional().ref(kInbound).items(1),
        integer("port").optional().port(),
        boolean("ip_is_private").optional(),
        integer("ip_version").optional().values({"4", "6"}),
        text("protocol").optional().values({"dns", "tls", "http", "quic"}),
        texts("ip_cidr").optional().as(Format::Cidr).items(1),
        texts("domain_suffix").optional().as(Format::NonEmpty).items(1),
        texts("process_name").optional().as(Format::NonEmpty).items(1),
    };
    // One condition linking `response_rcode` to `match_response`, given to all four DNS rule
    // kinds.
    const std::vector<Condition> dns_match_rules = {{"response_rcode", "", {"match_response"}, {}}};

    Schema s;
    s.root = "document";
    // Of the five namespaces, only kDnsRule has its first flag set. The only kind that tags it is
    // the evaluating DNS rule.
    s.namespaces = {{kInbound, false, false},
                    {kOutbound, false, false},
                    {kDnsServer, false, false},
                    {kDnsRule, true, false},
                    {kListenPort, false, false}};
    auto& k = s.kinds;
    // None of the five top-level keys is marked optional, so a document without `log` or `route`
    // fails.
    k["document"].keys = {object("log", "log"), object("dns", "dns"),
                          objects("inbounds", "inbound"), objects("outbounds", "outbound"),
                          object("route", "route")};
    k["log"].keys = {
        text("level").values({"trace", "debug", "info", "warn", "error", "fatal", "panic"}),
        boolean("timestamp").optional()};

    // `servers` is required while `rules` may be absent, and `final` must name a tag given by a
    // DNS server kind.
    k["dns"].keys = {objects("servers", "DNS server"), objects("rules", "DNS rule").optional(),
                     text("final").optional().ref(kDnsServer),
                     boolean("reverse_mapping").optional()};
    // The value of `type` chooses the server kind. Each chosen kind also lists `type` among its
    // own keys.
    k["DNS server"] =
        variants("type", {{"https", "https DNS server"}, {"local", "local DNS server"}});
    // Only https servers carry an address, which must be an IP literal. `detour` must name an
    // outbound tag.
    k["https DNS server"].keys = {
        text("type"), text("tag").tag(kDnsServer), text("server").as(Format::Ip),
        text("detour").optional().ref(kOutbound), object("tls", "DNS TLS").optional()};
    k["local DNS server"].keys = {text("type"), text("tag").tag(kDnsServer)};
    k["DNS TLS"].keys = {boolean("enabled"), texts("alpn").values({"http/1.1", "h2"}).items(1)};
    // The value of `action` chooses the rule kind. The extra last argument names "routing DNS
    // rule", which is also the only DNS rule kind whose `action` key is optional.
    k["DNS rule"] = variants("action",
                             {{"route", "routing DNS rule"},
                              {"evaluate", "evaluating DNS rule"},
                              {"respond", "responding DNS rule"},
                              {"predefined", "predefined DNS rule"}},
                             "routing DNS rule");
    k["routing DNS rule"] =
        keys(with(dns_match, {text("action").optional(), text("server").ref(kDnsServer),
                              text("timeout").optional().as(Format::Duration)}),
             dns_match_rules);
    // This is the only kind that tags kDnsRule, so a `match_response` in any rule can name only an
    // evaluating rule's tag.
    k["evaluating DNS rule"] = keys(
        with(dns_match, {text("action"), text("server").ref(kDnsServer), text("tag").tag(kDnsRule),
                         text("timeout").optional().as(Format::Duration)}),
        dns_match_rules);
    // A responding rule adds nothing but `action` to the match keys.
    k["responding DNS rule"] = keys(with(dns_match, {text("action")}), dns_match_rules);
    k["predefined DNS rule"] =
        keys(with(dns_match, {text("action"), text("rcode").values(kRcodes)}), dns_match_rules);

    k["inbound"] = variants("type", {{"tun", "tun inbound"}, {"mixed", "mixed inbound"}});
    k["tun inbound"].keys = {text("type"),
                             text("tag").tag(kInbound),
                             text("interface_name").as(Format::NonEmpty),
                             texts("address").as(Format::Cidr).items(1),
                             integer("mtu").between(1280, 65535),
                             texts("dns_address").as(Format::Ip).items(1),
                             boolean("auto_route"),
                             boolean("strict_route"),
                             text("stack").values({"system", "gvisor", "mixed"})};
    k["mixed inbound"].keys = {
        text("type"), text("tag").tag(kInbound), text("listen").values({"127.0.0.1"}),
        integer("listen_port").port().tag(kListenPort), objects("users", "user").items(1, 1)};
    k["user"].keys = {text("username"), text("password")};

    k["outbound"] = variants("type", {{"vless", "vless outbound"},
                                      {"hysteria2", "hysteria2 outbound"},
                                      {"socks", "socks outbound"},
                                      {"direct", "direct outbound"}});
    // `packet_encoding` allows only "xudp" and `tls` is required, while `transport` may be absent.
    k["vless outbound"].keys = {text("type"),
                                text("tag").tag(kOutbound),
                                text("server").as(Format::NonEmpty),
                                integer("server_port").port(),
                                text("uuid").as(Format::NonEmpty),
                                text("packet_encoding").values({"xudp"}),
                                text("flow").optional().as(Format::NonEmpty),
                                object("tls", "vless TLS"),
                                object("transport", "transport").optional(),
                                text("bind_interface").optional().as(Format::NonEmpty)};
    k["vless TLS"].keys = {boolean("enabled"), text("server_name").as(Format::NonEmpty),
                           boolean("insecure"), object("utls", "uTLS"),
                           object("reality", "REALITY").optional()};
    k["uTLS"].keys = {boolean("enabled"), text("fingerprint").as(Format::NonEmpty)};
    k["REALITY"].keys = {boolean("enabled"), text("public_key"), text("short_id")};
    // The transport kind is chosen by its own `type`, separately from the outbound's `type`.
    k["transport"] = variants("type", {{"ws", "ws transport"},
                                       {"grpc", "grpc transport"},
                                       {"httpupgrade", "httpupgrade transport"}});
    k["ws transport"].keys = {text("type"), text("path").as(Format::NonEmpty),
                              object("headers", "headers").optional()};
    k["headers"].keys = {text("Host").as(Format::NonEmpty)};
    k["grpc transport"].keys = {text("type"), text("service_name")};
    k["httpupgrade transport"].keys = {text("type"), text("path").as(Format::NonEmpty),
                                       text("host")};
    k["hysteria2 outbound"].keys = {text("type"),
                                    text("tag").tag(kOutbound),
                                    text("server").as(Format::NonEmpty),
                                    integer("server_port").port(),
                                    text("password"),
                                    object("tls", "hysteria2 TLS"),
                                    object("obfs", "obfs").optional(),
                                    text("bind_interface").optional().as(Format::NonEmpty)};
    k["hysteria2 TLS"].keys = {boolean("enabled"), text("server_name").as(Format::NonEmpty),
                               boolean("insecure")};
    // The obfs `type` is limited to two values, and its password must not be empty.
    k["obfs"].keys = {text("type").values({"salamander", "gecko"}),
                      text("password").as(Format::NonEmpty)};
    // The hop to the local Xray core: loopback only, never bound to an interface.
    k["socks outbound"].keys = {text("type"),
                                text("tag").tag(kOutbound),
                                text("server").values({"127.0.0.1"}),
                                integer("server_port").port(),
                                text("version").values({"5"}),
                                text("username"),
                                text("password")};
    // A direct outbound must carry its own domain resolver, whose `server` has to name a DNS
    // server tag.
    k["direct outbound"].keys = {text("type"), text("tag").tag(kOutbound),
                                 object("domain_resolver", "domain resolver"),
                                 text("bind_interface").optional().as(Format::NonEmpty)};
    k["domain resolver"].keys = {
        text("server").ref(kDnsServer),
        text("strategy")
            .optional()
            .values({"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"})};

    // `rules` is required, although route_match lets each rule carry no match keys at all.
    k["route"].keys = {boolean("auto_detect_interface").optional(),
                       text("final").optional().ref(kOutbound),
                       object("default_domain_resolver", "domain resolver").optional(),
                       objects("rules", "route rule")};
    // Both "hijack-dns" and "sniff" lead to one kind that takes only the match keys and `action`.
    // Only "reject" may add `no_drop`.
    k["route rule"] = variants("action",
                               {{"route", "routing rule"},
                                {"hijack-dns", "plain action rule"},
                                {"reject", "rejecting rule"},
                                {"sniff", "plain action rule"}},
                               "routing rule");
    k["routing rule"].keys =
        with(route_match, {text("action").optional(), text("outbound").ref(kOutbound)});
    k["plain action rule"].keys = with(route_match, {text("action")});
    k["rejecting rule"].keys = with(route_match, {text("action"), boolean("no_drop").optional()});
    return s;
}

}  // namespace

// A function-local static, built on the first call and shared by every later call. The language
// makes that first build thread-safe.
const Schema& singbox_schema() {
    static const Schema schema = make();
    return schema;
}

// Any role other than Role::SingBox is checked against the Xray schema.
void validate(Role role, const Json& document) {
    check(role == Role::SingBox ? singbox_schema() : xray_schema(), document);
}

}  // namespace orvantix::stand_in
