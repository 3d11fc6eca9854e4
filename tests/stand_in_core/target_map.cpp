/*
 * Parses the test's target map text into entries keyed by normalised host and port, optionally
 * prefixed by a server, and answers lookups for outbounds. parse and find build keys the same way,
 * through normalise_host and key, so "Example.COM" in the map matches "example.com" in a request.
 * Every mapped endpoint must be a loopback IP literal.
 */
#include "target_map.h"

#include <charconv>

namespace orvantix::stand_in {

namespace {

// "host:port" or "[v6]:port" -> host text without brackets and port.
bool split_host_port(std::string_view text, std::string& host, int& port) {
    // rfind takes the last colon, so "[::1]:443" splits into "[::1]" and "443", and the host then
    // loses its brackets. A leading colon means there is no host, so it fails.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string_view h = text.substr(0, colon);
    const std::string_view p = text.substr(colon + 1);
    if (h.front() == '[') {
        if (h.size() < 2 || h.back() != ']') {
            return false;
        }
        h = h.substr(1, h.size() - 2);
    }
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The port must be all digits and within 1..65535; "80x" leaves `end` short of the text's end
    // and fails.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) {
        return false;
    }
    host = std::string(h);
    return !host.empty();
}

// E.g. key("Example.COM", 443) gives "example.com|443".
std::string key(std::string_view host, int port) {
    return normalise_host(host) + "|" + std::to_string(port);
}

}  // namespace

// IP literals are rewritten to their canonical text, so different spellings of one address compare
// equal. Names only have ASCII A-Z lowered.
std::string normalise_host(std::string_view host) {
    if (auto ip = parse_ip(host)) {
        return ip_text(*ip);
    }
    std::string lower(host);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

TargetMap TargetMap::parse(std::string_view spec) {
    TargetMap map;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const std::string_view entry = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
        // Empty pieces, as from a trailing or doubled comma, are skipped.
        if (entry.empty()) {
            continue;
        }
        const auto eq = entry.find('=');
        std::string_view from = entry.substr(0, eq);
        std::string server;
        if (const auto at = from.find('@'); eq != std::string_view::npos && at != from.npos) {
            server = normalise_host(from.substr(0, at));
            from = from.substr(at + 1);
            if (server.empty()) {
                throw std::invalid_argument("bad target map entry: " + std::string(entry));
            }
        }
        std::string host, to_host;
        int port = 0, to_port = 0;
        if (eq == std::string_view::npos || !split_host_port(from, host, port) ||
            !split_host_port(entry.substr(eq + 1), to_host, to_port)) {
            throw std::invalid_argument("bad target map entry: " + std::string(entry));
        }
        // The right-hand side must be an IP literal on loopback. A name does not parse as an IP
        // literal, so it is rejected too.
        const auto to = parse_ip(to_host);
        if (!to || !is_loopback(*to)) {
            throw std::invalid_argument("target map entry does not lead to loopback: " +
                                        std::string(entry));
        }
        // A later entry with the same key replaces an earlier one.
        map.entries_[(server.empty() ? "" : server + "@") + key(host, port)] =
            Endpoint{*to, to_port};
    }
    return map;
}

std::optional<Endpoint> TargetMap::find(std::string_view server, std::string_view host,
                                        int port) const {
    // The server-specific key is tried first, then the shared key. Last, a loopback literal maps
    // to itself on the same port.
    if (!server.empty()) {
        const auto it = entries_.find(normalise_host(server) + "@" + key(host, port));
        if (it != entries_.end()) {
            return it->second;
        }
    }
    if (auto it = entries_.find(key(host, port)); it != entries_.end()) {
        return it->second;
    }
    if (auto ip = parse_ip(host); ip && is_loopback(*ip)) {
        return Endpoint{*ip, port};
    }
    return std::nullopt;
}

}  // namespace orvantix::stand_in
