// The update check, the plans and payments, and handing the service's pages to the browser.
#include <algorithm>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "platform/url_opener.h"
#include "service_api/integer_value.h"
#include "service_api/json_members.h"
#include "shell/client_app.h"

namespace orvantix::client_app {

namespace {

// A member of a service answer, null when absent.
Json get_or_null(const Json& object, std::string_view key) {
    const Json* found = api_client::member(object, key);
    return found ? *found : Json(nullptr);
}

using api_client::text_or;
using api_client::truthy;

std::string text_form(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// One part of a version: a sign and its digits without leading zeros, so that parts of any
// length compare without overflow. ASCII digits only: underscores and other scripts' digits make
// no version.
using Part = api_client::DecimalInteger;

// The numeric parts; none at all when one of them is not a number.
std::vector<Part> version_parts(const Json& value) {
    const std::string text = text::strip(text_form(value));
    std::vector<Part> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view piece = std::string_view(text).substr(start, dot - start);
        start = dot + 1;
        if (piece.empty())
            continue;
        const auto part = api_client::read_decimal_integer(piece);
        if (!part)
            return {};
        parts.push_back(*part);
    }
    return parts;
}

// <0, 0 or >0 as a is below, equal to or above b.
int compare(const Part& a, const Part& b) {
    if (a.negative != b.negative)
        return a.negative ? -1 : 1;
    int magnitude = a.digits.size() != b.digits.size()
                        ? (a.digits.size() < b.digits.size() ? -1 : 1)
                        : a.digits.compare(b.digits);
    magnitude = (magnitude > 0) - (magnitude < 0);
    return a.negative ? -magnitude : magnitude;
}

// The version record must be an object for its members to be read.
const Json& version_record(const Json& record) {
    if (!record.is_object())
        throw TypeError("Сервер вернул неверный ответ");
    return record;
}

// Hands `url` to the browser when it is a web address; true when it was handed over. Whether a
// browser came up is not awaited.
bool hand_over(const std::function<bool(const std::string&)>& open, const std::string& url) {
    if (!platform::is_openable_url(url))
        return false;
    open(url);
    return true;
}

}  // namespace

bool version_lt(const Json& a, const Json& b) {
    std::vector<Part> x = version_parts(a);
    std::vector<Part> y = version_parts(b);
    const std::size_t length = std::max(x.size(), y.size());
    x.resize(length);
    y.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        if (const int c = compare(x[i], y[i]); c != 0)
            return c < 0;
    }
    return false;
}

std::string JsApi::_full_url(const Json& url) const {
    if (!truthy(url))
        return {};
    std::string text = text_form(url);
    // base_url has no trailing "/"; a path on the service becomes an address on it.
    return text.starts_with('/') ? api_->base_url + text : text;
}

Json JsApi::check_update() {
    Json record;
    try {
        record = api_->get_version();
    } catch (const api_client::ApiError&) {
        // An unreachable service never blocks the user.
        return Json{{"ok", true}, {"update_available", false}, {"force", false}};
    }
    version_record(record);
    const Json current = std::string(api_client::APP_VERSION);
    const std::string latest = text_or(record, "version");
    const std::string minimum = text_or(record, "min_version");
    Json out = Json::object();
    out["ok"] = true;
    out["current"] = current;
    out["latest"] = latest;
    out["force"] = !minimum.empty() && version_lt(current, minimum);
    out["update_available"] = !latest.empty() && version_lt(current, latest);
    out["url"] = _full_url(get_or_null(record, "url"));
    return out;
}

Json JsApi::open_update() {
    Json record;
    try {
        record = api_->get_version();
    } catch (const api_client::ApiError& e) {
        return _err(e.what());
    }
    const std::string url = _full_url(get_or_null(version_record(record), "url"));
    return Json{{"ok", true}, {"opened", hand_over(open_url_, url)}};
}

Json JsApi::get_plans() {
    try {
        return Json{{"ok", true}, {"plans", api_->get_plans()}};
    } catch (const api_client::ApiError& e) {
        return _err(e.what());
    }
}

Json JsApi::buy(const Json& plan) {
    Json answer;
    try {
        answer = api_->create_payment(plan);
    } catch (const api_client::ApiError& e) {
        return _err(e.what());
    }
    // The payment page's address is used as the service gives it.
    const Json confirmation = get_or_null(answer, "confirmation_url");
    const bool opened =
        confirmation.is_string() && hand_over(open_url_, confirmation.get<std::string>());
    return Json{
        {"ok", true}, {"opened", opened}, {"payment_id", get_or_null(answer, "payment_id")}};
}

Json JsApi::check_payment(const Json& payment_id) {
    Json answer;
    try {
        answer = api_->payment_status(payment_id);
    } catch (const api_client::NoConnectionError& e) {
        // The page asks again for a while before it shows this one; a refusal it shows at once.
        return _err(e.what(), {{"unreachable", true}});
    } catch (const api_client::ApiError& e) {
        return _err(e.what());
    } catch (const InvalidValueError& e) {
        return _err(e.what());
    } catch (const TypeError& e) {
        return _err(e.what());
    }
    return Json{{"ok", true},
                {"payment", get_or_null(answer, "payment")},
                {"subscription", get_or_null(answer, "subscription")}};
}

}  // namespace orvantix::client_app
