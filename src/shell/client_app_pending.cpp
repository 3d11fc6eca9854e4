// Operations whose bodies are being written in their own files; each fails its call until then.
#include <stdexcept>

#include "shell/client_app.h"

namespace orvantix::client_app {

namespace {
[[noreturn]] void pending(const char* name) {
    throw std::logic_error(std::string(name) + ": not built yet");
}
}  // namespace

// Account.
Json JsApi::login(const Json&, const Json&) {
    pending("login");
}
Json JsApi::register_account(const Json&, const Json&) {
    pending("register");
}
Json JsApi::logout() {
    pending("logout");
}

// Server checks.
Json JsApi::ping_servers(const Json&) {
    pending("ping_servers");
}
Json JsApi::get_server_checks() {
    pending("get_server_checks");
}

// Update check and payments.
Json JsApi::check_update() {
    pending("check_update");
}
Json JsApi::open_update() {
    pending("open_update");
}
Json JsApi::get_plans() {
    pending("get_plans");
}
Json JsApi::buy(const Json&) {
    pending("buy");
}
Json JsApi::check_payment(const Json&) {
    pending("check_payment");
}
std::string JsApi::_full_url(const Json&) const {
    pending("_full_url");
}
bool version_lt(const Json&, const Json&) {
    pending("version_lt");
}

}  // namespace orvantix::client_app
