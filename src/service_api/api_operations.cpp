#include <string>

#include "base/text.h"
#include "service_api/api_client.h"
#include "service_api/integer_value.h"
#include "service_api/json_members.h"

namespace orvantix::api_client {

namespace {

constexpr std::size_t kErrorTextLimit = 500;
constexpr std::size_t kStageLimit = 40;

// The first `count` code points; invalid bytes become U+FFFD first so that the cut never splits
// a character and the body stays valid UTF-8.
std::string cut(const std::optional<std::string>& text, std::size_t count) {
    if (!text) {
        return {};
    }
    return text::cp_left(text::sanitize_utf8(*text), count);
}

}  // namespace

Json ApiClient::get_version() {
    Json answer = _request("GET", "/api/vpn/version", std::nullopt, 15, false);
    return take_or(answer, CLIENT_PLATFORM, Json::object());
}

Json ApiClient::sign_in(std::string_view path, const std::string& email, const Json& password,
                        const std::optional<std::string>& hwid) {
    Json body = Json::object();
    body["email"] = email;
    body["password"] = password;
    body["client"] = std::string(CLIENT_PLATFORM);
    body["hwid"] = hwid ? Json(*hwid) : Json(nullptr);
    Json answer = _request("POST", path, body, 20, false);

    const Json* token = member(answer, "token");
    // A token that is not a text cannot be sent or stored; refused before anything changes.
    if (token != nullptr && !token->is_null() && !token->is_string()) {
        throw ApiError("Сервер вернул неверный ответ");
    }
    replace_token(token != nullptr && token->is_string()
                      ? std::optional<std::string>(token->get<std::string>())
                      : std::nullopt);
    return take_or(answer, "user", Json::object());
}

Json ApiClient::login(const std::string& email, const Json& password,
                      const std::optional<std::string>& hwid) {
    return sign_in("/api/auth/login", email, password, hwid);
}

Json ApiClient::register_account(const std::string& email, const Json& password,
                                 const std::optional<std::string>& hwid) {
    return sign_in("/api/auth/register", email, password, hwid);
}

Json ApiClient::me() {
    if (!has_token()) {
        return nullptr;
    }
    Json answer;
    try {
        answer = _request("GET", "/api/auth/me", std::nullopt, 20);
    } catch (const AuthError&) {
        logout_local();
        return nullptr;
    } catch (const ApiError&) {
        return nullptr;
    }
    if (!member_set(answer, "authenticated")) {
        logout_local();
        return nullptr;
    }
    return take_or(answer, "user", Json::object());
}

Json ApiClient::get_servers() {
    Json answer = _request("GET", "/api/vpn/config", std::nullopt, 30);
    return take_or(answer, "servers", Json::array());
}

Json ApiClient::get_plans() {
    Json answer = _request("GET", "/api/payments/plans", std::nullopt, 20, false);
    return take_or(answer, "plans", Json::array());
}

Json ApiClient::create_payment(const Json& plan) {
    Json body = Json::object();
    body["plan"] = plan;
    return _request("POST", "/api/payments/create", body, 20);
}

Json ApiClient::payment_status(const Json& payment_id) {
    // The id goes on as decimal digits of any length: the service, not this client, decides
    // which ids exist.
    const IntegerText id = to_integer_text(payment_id);
    switch (id.kind) {
        case IntegerKind::Value:
            break;
        case IntegerKind::WrongType:
            throw TypeError("Неверный номер платежа");
        case IntegerKind::NotInteger:
        case IntegerKind::OutOfRange:
            throw InvalidValueError("Неверный номер платежа");
    }
    return _request("GET", "/api/payments/" + id.text + "/status", std::nullopt, 20);
}

bool ApiClient::heartbeat(bool connected) {
    const std::optional<std::string> sent = token();
    if (!sent) {
        return false;
    }
    Json body = Json::object();
    body["connected"] = connected;
    try {
        _request("POST", "/api/vpn/heartbeat", body, 10);
    } catch (const AuthError&) {
        // A sign-in may have replaced the token while the call was under way: only the refused
        // token is dropped, and a fresh one means the session lives on.
        return !drop_token_if(*sent);
    } catch (const ApiError&) {
        return true;  // no network or a server error is no sign-out
    }
    return true;
}

void ApiClient::report_error(const std::optional<std::string>& error,
                             const std::optional<std::string>& stage) {
    if (!has_token()) {
        return;
    }
    Json body = Json::object();
    body["error"] = cut(error, kErrorTextLimit);
    body["stage"] = cut(stage, kStageLimit);
    try {
        _request("POST", "/api/vpn/client-error", body, 10);
    } catch (const ApiError&) {
        // A failed report must never reach the caller.
    }
}

void ApiClient::report_error(const std::exception& error, const std::optional<std::string>& stage) {
    report_error(std::optional<std::string>(error.what()), stage);
}

void ApiClient::logout() {
    try {
        _request("POST", "/api/auth/logout", std::nullopt, 20);
    } catch (const ApiError&) {
        // No network or a token already refused: the local sign-out below happens anyway.
    }
    logout_local();
}

void ApiClient::logout_local() {
    replace_token(std::nullopt);
}

}  // namespace orvantix::api_client
