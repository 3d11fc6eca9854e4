/*
 * Programs the demo service's routes with fixed JSON answers and builds the environment text that
 * points the program at them. DemoWorld keeps the service and a check endpoint in a heap State, so
 * both live as long as the world. env_text maps the two IPv4 resolver addresses on port 443 to
 * that endpoint and names the server whose core is ended at once.
 */
#include "support/demo/demo_service.h"

#include "base/json_text.h"
#include "check_endpoint.h"
#include "probes/builtin_settings.h"
#include "service_api/api_client.h"

namespace orvantix::testing::demo {

namespace {

using json::Json;

std::string hysteria2(const std::string& host, const std::string& name) {
    return "hysteria2://demo-password@" + host + ":443?sni=" + host + "#" + name;
}

// The account returned by sign-in and by /api/auth/me, with an active subscription.
Json user() {
    return Json{
        {"email", kEmail},
        {"subscription", {{"active", true}, {"plan", "Демо"}, {"expires_at", "2099-12-31"}}}};
}

}  // namespace

// Five servers in fixed order; the fourth is kDeadServer.
std::vector<std::string> server_links() {
    return {hysteria2("de1.demo.test", "Germany Frankfurt"),
            hysteria2("de2.demo.test", "Germany Berlin"),
            hysteria2("fi1.demo.test", "Finland Helsinki"),
            hysteria2(kDeadServer, "Netherlands Amsterdam"),
            hysteria2("by1.demo.test", "Belarus Minsk")};
}

// Every route answers 200 with the same body each time. The version and minimum version both equal
// this build's version. Login and registration share one body, so any credentials sign in as the
// demo account.
void program(StandInService& service) {
    const std::string version(api_client::APP_VERSION);
    service.route("GET", "/api/vpn/version",
                  Reply(200, Json{{"version", version}, {"min_version", version}}.dump()));
    const std::string signed_in = Json{{"token", kToken}, {"user", user()}}.dump();
    service.route("POST", "/api/auth/login", Reply(200, signed_in));
    service.route("POST", "/api/auth/register", Reply(200, signed_in));
    service.route("GET", "/api/auth/me",
                  Reply(200, Json{{"authenticated", true}, {"user", user()}}.dump()));
    service.route("POST", "/api/auth/logout", Reply(200, R"({"ok": true})"));
    service.route("GET", "/api/vpn/config", Reply(200, Json{{"servers", server_links()}}.dump()));
    service.route("POST", "/api/vpn/heartbeat", Reply(200, R"({"ok": true})"));
    service.route("POST", "/api/vpn/client-error", Reply(200, R"({"ok": true})"));
    service.route("GET", "/api/payments/plans",
                  Reply(200, Json{{"plans", Json::array({{{"id", "month"},
                                                          {"title", "Месяц"},
                                                          {"days", 30},
                                                          {"price", 199},
                                                          {"currency", "₽"}}})}}
                                 .dump()));
    // The created payment has id 1, matching the status route below, which always reports pending.
    service.route("POST", "/api/payments/create",
                  Reply(200, Json{{"payment_id", 1}, {"confirmation_url", ""}}.dump()));
    service.route("GET", "/api/payments/1/status", Reply(200, R"({"status": "pending"})"));
}

struct DemoWorld::State {
    StandInService service{ServiceTls::Trusted};
    server_tester::testing::CheckEndpoint checks;
};

DemoWorld::DemoWorld() : state_(std::make_unique<State>()) {
    program(state_->service);
}

DemoWorld::~DemoWorld() = default;

StandInService& DemoWorld::service() {
    return state_->service;
}

std::string DemoWorld::env_text() const {
    const std::string to = "=127.0.0.1:" + std::to_string(state_->checks.port());
    std::string map;
    for (const auto host : {probes::kPrimaryResolverV4, probes::kAlternateResolverV4}) {
        if (!map.empty())
            map += ',';
        map += std::string(host) + ":443" + to;
    }
    return "API_BASE_URL=" + state_->service.base_url() + "\nORVANTIX_STANDIN_MAP=" + map +
           "\nORVANTIX_STANDIN_DEAD=" + kDeadServer + "\n";
}

}  // namespace orvantix::testing::demo
