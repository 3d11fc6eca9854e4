/*
 * Turns a validated sing-box or xray document into a Plan: the inbounds to listen on, and a route
 * function that maps an inbound tag and a target to a Route. For sing-box, outbounds become Routes
 * keyed by tag and route rules become RouteRule values, and the closure walks the rules in order
 * before it falls back to the final outbound. For xray, the target is ignored and the inbound tag
 * alone picks an outbound, whose first server address is reached. The tables sit behind
 * shared_ptr, so every copy of the std::function shares one read-only set.
 */
#include "plan.h"

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "addresses.h"
#include "target_map.h"

namespace orvantix::stand_in {

namespace {

std::vector<std::string> strings(const Json& list) {
    return list.get<std::vector<std::string>>();
}

// One route rule of a sing-box document; only the matchers it holds take part.
struct RouteRule {
    // A matcher left empty is not applied; every present one must hold for the rule to match.
    std::optional<std::vector<std::string>> inbound;
    std::optional<int> port;
    std::optional<bool> ip_is_private;
    std::optional<int> ip_version;
    std::optional<std::vector<Network>> ip_cidr;
    std::optional<std::vector<std::string>> domain_suffix;
    bool never = false;  // a sniffed protocol or a process name: nothing to match on here
    std::string action;
    std::string outbound;

    // Returns true only when all present matchers accept; a host that does not parse as an IP
    // makes any IP-based matcher reject it.
    bool matches(const std::string& in, const Target& t) const {
        const auto ip = parse_ip(t.host);
        if (never) {
            return false;
        }
        if (inbound && std::find(inbound->begin(), inbound->end(), in) == inbound->end()) {
            return false;
        }
        if (port && *port != t.port) {
            return false;
        }
        if (ip_is_private && (!ip || is_private(*ip) != *ip_is_private)) {
            return false;
        }
        // AF_INET counts as version 4 and any other family as 6.
        if (ip_version && (!ip || (ip->family == AF_INET ? 4 : 6) != *ip_version)) {
            return false;
        }
        if (ip_cidr && (!ip || std::none_of(ip_cidr->begin(), ip_cidr->end(),
                                            [&](const Network& n) { return contains(n, *ip); }))) {
            return false;
        }
        // Checked last and answered directly: only non-IP hosts match, when equal to a suffix or
        // ending in a dot plus it, so "example.com" accepts "a.example.com" but not
        // "badexample.com".
        if (domain_suffix) {
            const std::string name = normalise_host(t.host);
            return !ip && std::any_of(domain_suffix->begin(), domain_suffix->end(),
                                      [&](const std::string& s) {
                                          const std::string suffix = normalise_host(s);
                                          return name == suffix || name.ends_with("." + suffix);
                                      });
        }
        return true;
    }
};

RouteRule read_rule(const Json& r) {
    RouteRule rule;
    if (r.contains("inbound")) {
        rule.inbound = strings(r["inbound"]);
    }
    if (r.contains("port")) {
        rule.port = r["port"].get<int>();
    }
    if (r.contains("ip_is_private")) {
        rule.ip_is_private = r["ip_is_private"].get<bool>();
    }
    if (r.contains("ip_version")) {
        rule.ip_version = r["ip_version"].get<int>();
    }
    if (r.contains("ip_cidr")) {
        rule.ip_cidr.emplace();
        for (const auto& c : strings(r["ip_cidr"])) {
            // Relies on make_plan's precondition that the document passed validation, so each
            // entry is taken to parse.
            rule.ip_cidr->push_back(*parse_cidr(c));
        }
    }
    if (r.contains("domain_suffix")) {
        rule.domain_suffix = strings(r["domain_suffix"]);
    }
    rule.never = r.contains("protocol") || r.contains("process_name");
    // A rule without an action routes; one without an outbound names the empty tag.
    rule.action = r.value("action", "route");
    rule.outbound = r.value("outbound", "");
    return rule;
}

// A "direct" outbound reaches with an empty server, a "socks" outbound hops to its port with its
// credentials, and any other type reaches its "server" value.
Route outbound_route(const Json& outbound) {
    const std::string type = outbound["type"];
    if (type != "socks") {
        return reach(type == "direct" ? "" : outbound["server"].get<std::string>());
    }
    Route route;
    route.action = Route::Action::Hop;
    route.hop_port = outbound["server_port"];
    route.hop_username = outbound["username"];
    route.hop_password = outbound["password"];
    return route;
}

Plan singbox_plan(const Json& doc) {
    Plan plan;
    for (const auto& in : doc["inbounds"]) {
        // Only mixed inbounds become listeners, always with password auth and the first user's
        // credentials.
        if (in["type"] == "mixed") {
            const auto& user = in["users"][0];
            plan.listeners.push_back(
                {in["tag"], in["listen_port"], true, user["username"], user["password"]});
        }
    }
    auto outbounds = std::make_shared<std::map<std::string, Route>>();
    for (const auto& out : doc["outbounds"]) {
        (*outbounds)[out["tag"]] = outbound_route(out);
    }
    auto rules = std::make_shared<std::vector<RouteRule>>();
    for (const auto& r : doc["route"]["rules"]) {
        rules->push_back(read_rule(r));
    }
    // Without a final tag the first outbound takes unmatched connections; with no outbounds
    // either, the tag stays empty and routing fails.
    std::string final_tag = doc["route"].value("final", "");
    if (final_tag.empty() && !doc["outbounds"].empty()) {
        final_tag = doc["outbounds"][0]["tag"];
    }
    plan.route = [outbounds, rules, final_tag](const std::string& in, const Target& t) {
        std::string tag = final_tag;
        for (const auto& rule : *rules) {
            // Sniff rules never decide; matching goes on past them.
            if (!rule.matches(in, t) || rule.action == "sniff") {
                continue;
            }
            // Any action other than route or sniff refuses the connection as not allowed.
            if (rule.action != "route") {
                return refuse(reply::kNotAllowed);
            }
            tag = rule.outbound;
            break;
        }
        const auto it = outbounds->find(tag);
        // A tag with no outbound, such as the empty one, ends in a general failure.
        return it == outbounds->end() ? refuse(reply::kGeneralFailure) : it->second;
    };
    return plan;
}

Plan xray_plan(const Json& doc) {
    Plan plan;
    for (const auto& in : doc["inbounds"]) {
        const auto& settings = in["settings"];
        // Password auth applies only when settings.auth is "password", and the credentials then
        // come from the first account.
        Listener l{in["tag"], in["port"], settings["auth"] == "password", "", ""};
        if (l.password_auth) {
            l.username = settings["accounts"][0]["user"];
            l.password = settings["accounts"][0]["pass"];
        }
        plan.listeners.push_back(l);
    }
    auto servers = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    for (const auto& out : doc["outbounds"]) {
        // Each outbound is reduced to its tag and the address of its first vnext server.
        servers->emplace_back(out["tag"], out["settings"]["vnext"][0]["address"]);
    }
    auto rules = std::make_shared<std::vector<std::pair<std::vector<std::string>, std::string>>>();
    for (const auto& r : doc["routing"]["rules"]) {
        rules->emplace_back(strings(r["inboundTag"]), r["outboundTag"]);
    }
    plan.route = [servers, rules](const std::string& in, const Target&) {
        if (servers->empty()) {
            return refuse(reply::kGeneralFailure);
        }
        // The first rule listing the inbound wins; otherwise the first outbound takes the
        // connection.
        std::string tag = servers->front().first;
        for (const auto& [inbounds, out] : *rules) {
            if (std::find(inbounds.begin(), inbounds.end(), in) != inbounds.end()) {
                tag = out;
                break;
            }
        }
        // The first outbound with that tag is used; a rule naming an unknown tag fails.
        for (const auto& [out, address] : *servers) {
            if (out == tag) {
                return reach(address);
            }
        }
        return refuse(reply::kGeneralFailure);
    };
    return plan;
}

}  // namespace

Route refuse(std::uint8_t code) {
    Route route;
    route.code = code;
    return route;
}

Route reach(std::string server) {
    Route route;
    route.action = Route::Action::Reach;
    route.server = std::move(server);
    return route;
}

// Any role other than SingBox is read as xray.
Plan make_plan(Role role, const Json& document) {
    return role == Role::SingBox ? singbox_plan(document) : xray_plan(document);
}

}  // namespace orvantix::stand_in
