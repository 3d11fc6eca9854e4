/*
 * Turns a server list into the JSON the page shows. _server_list gives each server an entry with
 * its position in the list, its connection key, a label made unique among repeats, and its country
 * and region fields. _region_list takes region_policy's groups for the same list and adds to each
 * one its size, how many servers answered and the fastest answer, all read from one copy of the
 * tester's results. Both methods index the list they are given, so a caller that passes one list
 * to both keeps entry positions and group indices in step.
 */
#include <unordered_map>

#include "shell/client_app.h"
#include "supervision/connection_manager.h"
#include "supervision/region_policy.h"

namespace orvantix::client_app {

Json JsApi::_server_list(const std::vector<VlessServer>& servers) const {
    Json out = Json::array();
    // Servers sharing a label are told apart by their rank among those with that label.
    std::unordered_map<std::string, int> seen;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const VlessServer& s = servers[i];
        const std::string base = vless::server_label(s);
        // The first server with a label gets 1 and keeps the bare label; three servers labelled
        // "X" come out as "X", "X (2)" and "X (3)".
        const int n = ++seen[base];
        Json entry = Json::object();
        entry["index"] = i;
        entry["id"] = connection_manager::server_key(s);
        entry["label"] = n == 1 ? base : base + " (" + std::to_string(n) + ")";
        entry["country"] = s.country_ru;
        entry["iso2"] = s.iso2;
        entry["flag"] = s.flag;
        entry["region_id"] = region_policy::region_id(s);
        out.push_back(std::move(entry));
    }
    return out;
}

Json JsApi::_region_list(const std::vector<VlessServer>& servers) const {
    // One copy of the results serves every group, so all groups reflect the same moment of a
    // running test.
    const server_tester::ServerResults results = tester_->snapshot().results;
    Json out = region_policy::regions(servers);
    for (Json& group : out) {
        int working = 0;
        bool fully_tested = true;
        const server_tester::ServerResult* fastest = nullptr;
        // The indices are positions in servers; at() throws rather than reading past the list if a
        // group names a position it lacks.
        for (const Json& index : group["indices"]) {
            const auto found =
                results.find(connection_manager::server_key(servers.at(index.get<std::size_t>())));
            if (found == results.end()) {
                fully_tested = false;
                continue;
            }
            const server_tester::ServerResult& result = found->second;
            if (!result.available)
                continue;
            ++working;
            // Only servers that answered and carry a latency compete, and fastest is set only from
            // such results, so dereferencing fastest->ms is sound.
            if (result.ms && (!fastest || *result.ms < *fastest->ms))
                fastest = &result;
        }
        group["count"] = group["indices"].size();
        group["working"] = working;
        // Three states: true if any server answered, false only when every server was tested and
        // none answered, null while some remain untested; one failed and one untested server gives
        // null.
        group["available"] = working > 0 ? Json(true) : fully_tested ? Json(false) : Json(nullptr);
        group["ms"] = fastest ? Json(*fastest->ms) : Json(nullptr);
    }
    return out;
}

}  // namespace orvantix::client_app
