// Signing in, registering and signing out.
#include <memory>

#include "base/errors.h"
#include "base/text.h"
#include "service_api/json_members.h"
#include "shell/client_app.h"

namespace orvantix::client_app {

namespace {

using api_client::truthy;

// An unset address (null, "", 0, ...) is the empty text; any other value must be a text.
std::string email_text(const Json& email) {
    if (!truthy(email))
        return {};
    if (!email.is_string())
        throw TypeError("Адрес почты должен быть текстом");
    return text::strip(email.get_ref<const std::string&>());
}

// The password goes as the page gave it, blanks included; only an unset one becomes "".
Json password_value(const Json& password) {
    return truthy(password) ? password : Json("");
}

}  // namespace

Json JsApi::login(const Json& email, const Json& password) {
    Json account;
    try {
        account = api_->login(email_text(email), password_value(password), hwid);
    } catch (const api_client::ApiError& e) {
        return _err(e.what());
    }
    change_fields([&](Fields& f) { f.user = account; });
    user_loaded_ = true;
    // A failed load lands in servers_error; the sign-in itself has succeeded.
    _try_load_servers();
    return _state(account);
}

Json JsApi::register_account(const Json& email, const Json& password) {
    Json account;
    try {
        account = api_->register_account(email_text(email), password_value(password), hwid);
    } catch (const api_client::ApiError& e) {
        return _err(e.what());
    }
    change_fields([&](Fields& f) { f.user = account; });
    user_loaded_ = true;
    return _state(account);
}

Json JsApi::logout() {
    // What the bridge's disconnect does, without the snapshot it would answer with.
    connection_->disconnect();
    api_->logout();
    {
        // A list swap or a selection under way finishes before the list goes.
        std::lock_guard guard(lock_);
        auto empty = std::make_shared<const std::vector<VlessServer>>();
        change_fields([&](Fields& f) {
            f.servers = std::move(empty);
            f.user = nullptr;
        });
    }
    return _state();
}

}  // namespace orvantix::client_app
