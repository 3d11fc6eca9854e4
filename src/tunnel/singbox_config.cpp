/*
 * Builds the sing-box JSON document for one tunnel: DNS servers and rules, a TUN inbound with
 * optional loopback health inbounds, a proxy outbound and a direct one, and the routing rules.
 * build_config is the entry point. It decides whether IPv6 stays on, checks that the Xray case has
 * a SOCKS port, and assembles the sections from the helpers. The tags "proxy", "direct",
 * "local-dns", "proxy-dns" and "health-in" link the sections together, so renaming one means
 * renaming it everywhere.
 */
#include "tunnel/singbox_config.h"

#include "base/errors.h"
#include "net/ip_address.h"

namespace orvantix::singbox_config {
namespace {

using json::Json;

// Copies each string into a JSON array in order; an empty vector gives [].
Json text_list(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const auto& item : items) {
        list.push_back(item);
    }
    return list;
}

// One DNS-over-HTTPS entry; detour names the outbound that its queries leave through.
Json doh_server(std::string_view tag, const std::string& address, std::string_view detour) {
    return Json::object({{"type", "https"}, {"tag", tag}, {"server", address}, {"detour", detour}});
}

// The rules are pushed in a fixed order: the AAAA refusal, the server's own name, bypassed
// domains, and then the tunnel lookup with its fallback last.
Json dns_rules(const vless::VlessServer& server, const std::vector<std::string>& domains,
               bool ipv6) {
    Json rules = Json::array();
    if (!ipv6) {
        // Every IPv6 address query gets an empty answer at once.
        rules.push_back(Json::object({{"query_type", Json::array({"AAAA"})},
                                      {"action", "predefined"},
                                      {"rcode", "NOERROR"}}));
    }
    if (!is_ip(server.address)) {
        // The server's own name never resolves through the tunnel that it carries.
        rules.push_back(
            Json::object({{"domain", Json::array({server.address})}, {"server", "local-dns"}}));
    }
    // domain_suffix sends bypassed domains and their subdomains to the direct resolver, to match
    // the direct routing that route_rules gives the same list.
    if (!domains.empty()) {
        rules.push_back(
            Json::object({{"domain_suffix", text_list(domains)}, {"server", "local-dns"}}));
    }
    // Ask through the tunnel first; keep a definite answer, else ask the fallback.
    rules.push_back(Json::object(
        {{"action", "evaluate"}, {"server", "proxy-dns"}, {"tag", "primary"}, {"timeout", "2s"}}));
    // Only these two codes are kept; for example, a SERVFAIL from primary falls through to the
    // route rule below.
    for (const char* rcode : {"NOERROR", "NXDOMAIN"}) {
        rules.push_back(Json::object(
            {{"match_response", "primary"}, {"response_rcode", rcode}, {"action", "respond"}}));
    }
    // The catch-all rule: the fallback resolver gets 4 s, twice the primary's timeout.
    rules.push_back(
        Json::object({{"action", "route"}, {"server", "proxy-dns-fallback"}, {"timeout", "4s"}}));
    return rules;
}

Json dns_section(const vless::VlessServer& server, const std::vector<std::string>& domains,
                 bool ipv6, const std::string& dns_server) {
    // The fallback is the other built-in resolver. ALTERNATE chosen gives PRIMARY; PRIMARY or any
    // custom resolver gives ALTERNATE.
    const std::string fallback{dns_server == tunnel_builtin::ALTERNATE_RESOLVER_V4
                                   ? tunnel_builtin::PRIMARY_RESOLVER_V4
                                   : tunnel_builtin::ALTERNATE_RESOLVER_V4};
    // local-dns asks the same resolver as proxy-dns but leaves through the direct outbound.
    Json servers = Json::array({doh_server("proxy-dns", dns_server, "proxy"),
                                doh_server("proxy-dns-fallback", fallback, "proxy"),
                                doh_server("local-dns", dns_server, "direct")});
    for (auto& entry : servers) {
        // The prefix matches both "proxy-dns" and "proxy-dns-fallback", so only the two tunnel
        // resolvers get TLS with HTTP/1.1 ALPN.
        if (entry["tag"].get_ref<const std::string&>().starts_with("proxy-dns")) {
            entry["tls"] = Json::object({{"enabled", true}, {"alpn", Json::array({"http/1.1"})}});
        }
    }
    return Json::object({{"servers", std::move(servers)},
                         {"rules", dns_rules(server, domains, ipv6)},
                         {"final", "proxy-dns"},
                         {"reverse_mapping", true}});
}

Json tun_inbound() {
    // The IPv6 parts stay while IPv6 is off; the rules refuse IPv6 then.
    return Json::object({{"type", "tun"},
                         {"tag", "tun-in"},
                         {"interface_name", TUN_INTERFACE},
                         {"address", Json::array({TUN_ADDRESS, "fdfe:dcba:9876::1/126"})},
                         {"mtu", 1400},
                         {"dns_address", Json::array({TUN_DNS, "fdfe:dcba:9876::2"})},
                         {"auto_route", true},
                         {"strict_route", true},
                         {"stack", "system"}});
}

// The same credentials from options guard health-in and health-route, and they also authenticate
// the SOCKS hop to Xray in proxy_outbound.
Json health_inbound(std::string_view tag, int port, const SingboxOptions& options) {
    return Json::object({{"type", "mixed"},
                         {"tag", tag},
                         {"listen", "127.0.0.1"},
                         {"listen_port", port},
                         {"users", Json::array({Json::object({{"username", options.username},
                                                              {"password", options.password}})})}});
}

// On the native path, a non-empty interface_name ties the server connection to that interface; an
// empty one leaves the choice to the route's auto_detect_interface.
Json proxy_outbound(const vless::VlessServer& server, const SingboxOptions& options) {
    if (uses_xray(server)) {
        // Only reaches the loopback address; Xray binds its own connections.
        return Json::object({{"type", "socks"},
                             {"tag", "proxy"},
                             {"server", "127.0.0.1"},
                             {"server_port", options.socks_port},
                             {"version", "5"},
                             {"username", options.username},
                             {"password", options.password}});
    }
    Json outbound = build_outbound(server, "proxy");
    if (!options.interface_name.empty()) {
        outbound["bind_interface"] = options.interface_name;
    }
    return outbound;
}

// Names of direct destinations resolve through local-dns, with IPv4 answers preferred.
Json direct_outbound(const SingboxOptions& options) {
    Json outbound =
        Json::object({{"type", "direct"},
                      {"tag", "direct"},
                      {"domain_resolver",
                       Json::object({{"server", "local-dns"}, {"strategy", "prefer_ipv4"}})}});
    if (!options.interface_name.empty()) {
        outbound["bind_interface"] = options.interface_name;
    }
    return outbound;
}

}  // namespace

// The Xray path is taken only for VLESS with an encryption that is neither empty nor "none". For
// example, encryption "none" stays on native sing-box.
bool uses_xray(const vless::VlessServer& server) {
    return server.protocol == "vless" && !server.encryption.empty() && server.encryption != "none";
}

bool is_ip(std::string_view value) {
    return net::parse_ip_literal(value).has_value();
}

// The order of the pushes is kept. The IPv6 reject comes before the bypass rules, so a bypassed
// IPv6 destination is still rejected while IPv6 is off.
Json route_rules(const split_tunnel::BypassLists& bypass, bool ipv6_enabled) {
    Json rules = Json::array();
    rules.push_back(Json::object({{"port", 53}, {"action", "hijack-dns"}}));
    rules.push_back(Json::object({{"ip_is_private", true}, {"outbound", "direct"}}));
    if (!ipv6_enabled) {
        rules.push_back(Json::object({{"ip_version", 6}, {"action", "reject"}, {"no_drop", true}}));
    }
    rules.push_back(Json::object({{"action", "sniff"}}));
    rules.push_back(Json::object({{"protocol", "dns"}, {"action", "hijack-dns"}}));
    // Each non-empty bypass list becomes one direct rule. For example, with only processes set, a
    // single process_name rule is added.
    const std::pair<const char*, const std::vector<std::string>*> direct[] = {
        {"ip_cidr", &bypass.ips},
        {"domain_suffix", &bypass.domains},
        {"process_name", &bypass.processes},
    };
    for (const auto& [key, items] : direct) {
        if (!items->empty()) {
            rules.push_back(Json::object({{key, text_list(*items)}, {"outbound", "direct"}}));
        }
    }
    return rules;
}

Json build_config(const vless::VlessServer& server, const split_tunnel::BypassLists& bypass,
                  const SingboxOptions& options) {
    // Bypassed domains resolve outside the tunnel, where IPv6 may be missing.
    const bool ipv6 = options.ipv6_enabled && bypass.domains.empty();
    // Any bypassed domain turns IPv6 off in both DNS (AAAA answered empty) and routing (IPv6
    // rejected), even when options.ipv6_enabled is true.
    Json dns = dns_section(server, bypass.domains, ipv6, options.dns_server);
    // Without this check, a zero socks_port would point the SOCKS hop at port 0.
    if (uses_xray(server) && options.socks_port == 0) {
        throw InvalidValueError("Не запущен транспорт Xray");
    }
    Json outbounds = Json::array({proxy_outbound(server, options), direct_outbound(options)});

    Json inbounds = Json::array({tun_inbound()});
    Json rules = route_rules(bypass, ipv6);
    // A zero port leaves the inbound out. The inserted rule goes to the front, ahead of hijack-dns
    // and ip_is_private.
    if (options.health_port != 0) {
        inbounds.push_back(health_inbound("health-in", options.health_port, options));
        // Health traffic always goes to the server, private and bypassed destinations included.
        rules.insert(rules.begin(), Json::object({{"inbound", Json::array({"health-in"})},
                                                  {"outbound", "proxy"}}));
    }
    // health-route gets no rule of its own, so its traffic follows the ordinary rules just as
    // tunnel traffic does.
    if (options.route_port != 0) {
        inbounds.push_back(health_inbound("health-route", options.route_port, options));
    }
    // default_domain_resolver sends names that outbounds resolve, such as a server hostname, to
    // local-dns, which leaves directly. Traffic that no rule matches goes to proxy.
    return Json::object({{"log", Json::object({{"level", "warn"}, {"timestamp", true}})},
                         {"dns", std::move(dns)},
                         {"inbounds", std::move(inbounds)},
                         {"outbounds", std::move(outbounds)},
                         {"route", Json::object({{"auto_detect_interface", true},
                                                 {"final", "proxy"},
                                                 {"default_domain_resolver",
                                                  Json::object({{"server", "local-dns"}})},
                                                 {"rules", std::move(rules)}})}});
}

}  // namespace orvantix::singbox_config
