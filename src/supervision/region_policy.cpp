/*
 * Derives region ids for servers from an optional endpoint table, the protocol, a "БС"/"BS" word
 * in the name and the country code. regions groups a server list by those ids into the page's
 * region list, and rank orders a region's servers by their test results. endpoint_key and
 * server_key both rest on digest::sha256_hex. rank uses server_key both to drop repeated servers
 * and as the final tiebreak.
 */
#include "supervision/region_policy.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <unordered_map>

#include "base/text.h"
#include "supervision/connection_manager.h"
#include "supervision/digest.h"
#include "supervision/pinned_unicode.h"

namespace orvantix::region_policy {

namespace {

using vless::VlessServer;

struct Special {
    std::string_view id;
    std::string_view label;
    std::string_view iso2;
};

// Labels and country codes that replace the first server's values for these ids. For example, a
// server with iso2 "ru" and "BS" in its name gets id "RU2", so its region is labelled by the "RU2"
// row.
constexpr Special SPECIAL[] = {
    {"RU2", "Россия · БС", "ru"},
    {"DE2", "Германия · БС", "de"},
    {"BY", "Беларусь · test", "by"},
    {"NL-Hy2", "Нидерланды · Hysteria2", "nl"},
};

// Linear scan over the short table; nullptr when the id has no built-in row.
const Special* special(std::string_view id) {
    for (const Special& row : SPECIAL) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}

// The letters of the marker in every case a case-blind match accepts, including the long s and
// the wide Cyrillic es that fold to the same letters.
bool is_b(char32_t c) {
    return c == U'B' || c == U'b';
}
bool is_s(char32_t c) {
    return c == U'S' || c == U's' || c == U'\u017F';
}
bool is_be(char32_t c) {
    return c == U'\u0411' || c == U'\u0431';
}
bool is_es(char32_t c) {
    return c == U'\u0421' || c == U'\u0441' || c == U'\u1C83';
}

// "БС" or "BS" standing as a word of its own: no word character on either side.
bool has_marker(std::string_view name) {
    // Works on code points so the neighbours checked are whole characters. "Москва БС" matches.
    // "BSD" does not, because D is a word character. "X_BS" does not, because the underscore
    // counts as a word character. A mixed pair such as Latin B with Cyrillic с is not accepted.
    const std::u32string s = text::to_u32(name);
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        const bool pair = (is_b(s[i]) && is_s(s[i + 1])) || (is_be(s[i]) && is_es(s[i + 1]));
        if (pair && (i == 0 || !pinned_unicode::is_word(s[i - 1])) &&
            (i + 2 == s.size() || !pinned_unicode::is_word(s[i + 2]))) {
            return true;
        }
    }
    return false;
}

std::string code_part(const VlessServer& server) {
    return server.iso2.empty() ? "OTHER" : text::to_upper(server.iso2);
}

}  // namespace

std::string endpoint_key(const VlessServer& server) {
    // Only the address is lower-cased. "Host.Example:443" and "host.example:443" give the same
    // key.
    return digest::sha256_hex(text::to_lower(server.address) + ":" + std::to_string(server.port));
}

std::string region_id(const VlessServer& server, EndpointRegions endpoints) {
    if (!endpoints.empty()) {
        const std::string digest = endpoint_key(server);
        for (const EndpointRegion& row : endpoints) {
            // Rows with an empty region are skipped, so a later row or the rules below decide.
            if (row.digest == digest && !row.region.empty()) {
                return std::string(row.region);
            }
        }
    }
    // The protocol is tested before the marker, so a Hysteria2 server whose name contains "BS"
    // still gets code + "-Hy2".
    if (server.protocol == "hysteria2") {
        return code_part(server) + "-Hy2";
    }
    if (has_marker(server.name)) {
        return code_part(server) + "2";
    }
    if (!server.iso2.empty()) {
        return text::to_upper(server.iso2);
    }
    // Only reached without an iso2, so each unknown endpoint gets its own region.
    return "OTHER-" + endpoint_key(server).substr(0, 12);
}

nlohmann::ordered_json regions(const std::vector<VlessServer>& servers, EndpointRegions endpoints) {
    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    std::unordered_map<std::string, std::size_t> group_of;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const VlessServer& server = servers[i];
        std::string id = region_id(server, endpoints);
        // The group's index is recorded on the first server with this id. Later servers only add
        // their index, so label and iso2 come from the first.
        auto [it, made] = group_of.try_emplace(id, groups.size());
        if (made) {
            std::string label = server.country_ru;
            std::string iso2 = server.iso2;
            if (const Special* row = special(id)) {
                label = row->label;
                iso2 = row->iso2;
            } else if (server.protocol == "hysteria2") {
                label += " · Hysteria2";
            }
            groups.push_back({{"id", std::move(id)},
                              {"label", std::move(label)},
                              {"iso2", std::move(iso2)},
                              {"indices", nlohmann::ordered_json::array()}});
        }
        groups[it->second]["indices"].push_back(static_cast<std::int64_t>(i));
    }
    return groups;
}

std::vector<VlessServer> rank(const std::vector<VlessServer>& servers,
                              const server_tester::ServerResults& checks,
                              std::string_view last_good) {
    struct Candidate {
        std::string key;
        const VlessServer* server;
        // Test class (available, untested, failed), last good, passed probes negated, ms.
        std::tuple<int, int, int, std::int64_t> score;
    };
    std::vector<Candidate> unique;
    std::unordered_map<std::string, std::size_t> place_of;
    for (const VlessServer& server : servers) {
        std::string key = connection_manager::server_key(server);
        // A repeated identity keeps the place of its first occurrence but points at the later
        // record, so the last record wins.
        auto [it, made] = place_of.try_emplace(key, unique.size());
        if (made) {
            unique.push_back({std::move(key), &server, {}});
        } else {
            unique[it->second].server = &server;
        }
    }

    for (Candidate& c : unique) {
        const int last = c.key == last_good ? 0 : 1;
        const auto found = checks.find(c.key);
        if (found == checks.end()) {
            // An untested server ranks between available and failed ones. The 1000000 ms
            // placeholder puts it after every tested time.
            c.score = {1, last, 0, 1000000};
        } else {
            const server_tester::ServerResult& r = found->second;
            // passed is negated so more passed probes sort first. A missing ms counts as 1000000.
            // For example, an available server at 80 ms comes before one at 120 ms with the same
            // passes.
            c.score = {r.available ? 0 : 2, last, -r.passed.value_or(0), r.ms.value_or(1000000)};
        }
    }
    // The key as final tiebreak makes the order total, so equal scores come out the same way on
    // every run.
    std::stable_sort(unique.begin(), unique.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.score, a.key) < std::tie(b.score, b.key);
    });

    std::vector<VlessServer> ranked;
    ranked.reserve(unique.size());
    for (const Candidate& c : unique) {
        ranked.push_back(*c.server);
    }
    return ranked;
}

}  // namespace orvantix::region_policy
