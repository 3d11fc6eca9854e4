// The page's server test: starting it and reading its progress.
#include <algorithm>
#include <tuple>

#include "service_api/json_members.h"
#include "shell/client_app.h"

namespace orvantix::client_app {

namespace {

bool has_latency(const Json& entry) {
    const auto ms = entry.find("ms");
    return ms != entry.end() && !ms->is_null() && *ms != "";
}

double latency(const Json& entry) {
    const auto ms = entry.find("ms");
    return ms != entry.end() && ms->is_number() ? ms->get<double>() : 0.0;
}

// Servers that answered, fastest first; then untested ones; then those that did not answer or
// cannot be tested. Ties keep the list's order.
bool answered_sooner(const Json& a, const Json& b) {
    const auto key = [](const Json& e) {
        const auto available = e.find("available");
        const bool failed = available != e.end() && *available == false;
        return std::make_tuple(failed, !has_latency(e), latency(e));
    };
    return key(a) < key(b);
}

// The checks record for one list and one snapshot of the tester.
Json checks(const JsApi& api, const std::vector<VlessServer>& list,
            const server_tester::TesterSnapshot& snapshot) {
    Json entries = api._server_list(list);
    for (Json& entry : entries) {
        const auto found = snapshot.results.find(entry["id"].get<std::string>());
        if (found == snapshot.results.end())
            continue;
        const Json result = server_tester::to_json(found->second);
        for (const auto& [key, value] : result.items())
            entry[key] = value;
    }
    std::stable_sort(entries.begin(), entries.end(), answered_sooner);

    const std::size_t total = entries.size();
    Json out = Json::object();
    out["ok"] = true;
    out["servers"] = std::move(entries);
    out["total"] = total;
    out["regions"] = api._region_list(list);
    out["running"] = snapshot.running;
    out["checked"] = snapshot.checked;
    out["error"] = snapshot.error;
    return out;
}

}  // namespace

Json JsApi::ping_servers(const Json& force) {
    // One list for the test and for the entries shown with it.
    const ServerList list = servers();
    tester_->start(*list, api_client::truthy(force));
    return checks(*this, *list, tester_->snapshot());
}

Json JsApi::get_server_checks() {
    const ServerList list = servers();
    return checks(*this, *list, tester_->snapshot());
}

}  // namespace orvantix::client_app
