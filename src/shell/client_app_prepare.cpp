// The supervisor's two callbacks, on its thread "vpn-lifecycle": testing and ordering a region's
// servers before a request's first attempt, and remembering the server that worked there.
#include "base/errors.h"
#include "shell/client_app.h"
#include "supervision/connection_manager.h"
#include "supervision/region_policy.h"

namespace orvantix::client_app {

namespace {

constexpr std::string_view kLastRegionServers = "last_region_servers";

// The region -> server identity map as stored; a value that is not an object fails the request
// rather than being silently replaced.
Json remembered_servers(const runtime_support::Settings& settings) {
    Json stored = settings.get(kLastRegionServers, Json::object());
    if (!stored.is_object())
        throw TypeError("Неверное значение last_region_servers в файле настроек");
    return stored;
}

}  // namespace

std::vector<VlessServer> JsApi::_prepare_region(const std::vector<VlessServer>& candidates,
                                                const CancelEvent& cancel,
                                                const std::string& region) {
    // A private tester: the page's may be running a test of its own meanwhile.
    const std::unique_ptr<server_tester::Tester> tester = make_tester_();
    tester->run_on_this_thread(candidates, cancel);
    const server_tester::ServerResults checks = tester->snapshot().results;
    // A cancelled request's partial results would show as the page's.
    if (!cancel.is_set())
        tester_->merge(checks);

    const Json stored = remembered_servers(*settings_);
    const auto entry = stored.find(region);
    // A hand-edited entry that is not a text matches no server.
    const std::string last =
        entry != stored.end() && entry->is_string() ? entry->get<std::string>() : "";
    return region_policy::rank(candidates, checks, last);
}

void JsApi::_remember_region(const std::string& region, const VlessServer& server) {
    // A single server's request has no region to remember it for.
    if (region.empty())
        return;
    Json stored = remembered_servers(*settings_);
    stored[region] = connection_manager::server_key(server);
    settings_->set(kLastRegionServers, stored);
}

}  // namespace orvantix::client_app
