#include "service_api/api_client.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "foundation/runtime_support.h"
#include "platform/own_file.h"
#include "platform/own_file_bounds.h"
#include "platform/replace_file.h"
#include "service_api/http_exchange.h"
#include "service_api/json_members.h"

namespace orvantix::api_client {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoConnection = "Проверьте подключение к интернету";
constexpr const char* kInsecureAddress = "Адрес сервиса должен начинаться с https://";
constexpr const char* kBadAnswer = "Сервер вернул неверный ответ";

std::string choose_base_url(const std::optional<std::string>& given) {
    std::string url;
    if (given && !given->empty()) {
        url = *given;
    } else if (const char* env = std::getenv("API_BASE_URL"); env != nullptr && *env != '\0') {
        url = env;
    } else {
        url = DEFAULT_BASE_URL;
    }
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

fs::path choose_token_path(const std::optional<fs::path>& given) {
    if (given) {
        return *given;
    }
    return runtime_support::data_dir() / TOKEN_FILE_NAME;
}

std::vector<std::string> version_headers() {
    const std::string version(APP_VERSION);
    return {
        "User-Agent: OrvantixVPN-Client/" + version,
        "X-Client-Version: " + version,
        "X-Client-Platform: " + std::string(CLIENT_PLATFORM),
        "X-VPN-Protocols: vless,hysteria2",
    };
}

// Any body that is not valid JSON, the empty body included, counts as an empty object; one nested
// too deeply to be read safely counts as no object.
Json decode_body(std::string_view body) {
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        body.remove_prefix(3);
    }
    try {
        return json::parse(text::sanitize_utf8(body));
    } catch (const json::NestingTooDeep&) {
        return nullptr;
    } catch (const Error&) {
        return Json::object();
    }
}

// The answer rules, first match decides: the two flags beat every status code.
Json decide(long status, std::string_view body) {
    Json answer = decode_body(body);
    if (!answer.is_object()) {
        throw ApiError(kBadAnswer);
    }
    if (member_set(answer, "update_required")) {
        throw UpdateRequiredError(text_or(answer, "error", "Требуется обновление приложения"),
                                  text_or(answer, "latest_version"),
                                  text_or(answer, "download_url"));
    }
    if (member_set(answer, "device_limit")) {
        throw DeviceLimitError(
            text_or(answer, "error", "Достигнут лимит устройств для этого тарифа"));
    }
    if (status == 401) {
        throw AuthError(text_or(answer, "error", "Требуется вход"));
    }
    const Json* ok = member(answer, "ok");
    if (status >= 400 || (ok != nullptr && ok->is_boolean() && !ok->get<bool>())) {
        throw ApiError(text_or(answer, "error", "Ошибка сервера (" + std::to_string(status) + ")"));
    }
    return answer;
}

}  // namespace

ApiClient::ApiClient(std::optional<std::string> base_url, std::optional<fs::path> token_path)
    : base_url(choose_base_url(base_url)), token_path(choose_token_path(token_path)) {
    token_ = _load_token();
}

std::optional<std::string> ApiClient::token() const {
    std::lock_guard lock(token_mu_);
    return token_;
}

bool ApiClient::has_token() const {
    std::lock_guard lock(token_mu_);
    return token_.has_value();
}

ApiClient::Headers ApiClient::_headers() const {
    const std::optional<std::string> held = token();
    if (!held) {
        return {};
    }
    return {{"Authorization", "Bearer " + *held}};
}

Json ApiClient::_request(std::string_view method, std::string_view path,
                         const std::optional<Json>& payload, double timeout, bool auth) {
    http::Request request;
    request.method = method;
    request.url = base_url + std::string(path);
    request.headers = version_headers();
    if (auth) {
        for (const auto& [name, value] : _headers()) {
            request.headers.push_back(name + ": " + value);
        }
    }
    if (payload) {
        request.json_body = dump_body(*payload);
    }
    request.timeout_seconds = timeout;

    http::Response response;
    try {
        response = http::exchange(request);
    } catch (const http::InsecureAddress& e) {
        throw ApiError(kInsecureAddress, e.what());
    } catch (const http::AnswerTooLarge& e) {
        throw ApiError(kBadAnswer, e.what());
    } catch (const http::TransportFailure& e) {
        throw NoConnectionError(kNoConnection, e.what());
    }
    return decide(response.status, response.body);
}

std::optional<std::string> ApiClient::_load_token() const {
    // A link in the file's place is refused: it could hand any file of the system to the service.
    const platform::OwnFile file = platform::read_own_file(
        token_path, platform::file_bounds::kToken, platform::Links::kRefuse);
    // A file that is not UTF-8 text cannot hold a token; the user signs in again.
    if (!file.read() || !text::is_valid_utf8(file.bytes)) {
        return std::nullopt;
    }
    std::string stripped = text::strip(file.bytes);
    if (stripped.empty()) {
        return std::nullopt;
    }
    return stripped;
}

void ApiClient::_save_token(const std::optional<std::string>& token) const {
    if (!token || token->empty()) {
        ::unlink(token_path.c_str());  // a missing file or any other failure is ignored
        return;
    }
    try {
        // A new file renamed over the old: whatever stands in the file's place (a FIFO, a link,
        // a device) is replaced, never opened or written through, and no reader sees half a
        // token. One made by an elevated copy goes to the folder's owner, so that the user's
        // next run still has the token.
        platform::replace_file(token_path, *token, 0600, TOKEN_FILE_NAME);
    } catch (const std::exception& e) {
        try {
            const auto* os = dynamic_cast<const OsError*>(&e);
            const std::string reason =
                os != nullptr && os->code() != 0 ? std::strerror(os->code()) : e.what();
            // The path last: what follows the word "token" in a line is hidden from the log.
            runtime_support::get_logger().warning("Файл не записан (%s): %s", reason,
                                                  token_path.string());
        } catch (...) {
            // No log to tell it to: the token is held all the same until the client ends.
        }
    }
}

void ApiClient::store_held_token() const {
    // Stores go one at a time and each writes what is held when it starts, so the file ends
    // with the token held last; the token lock is not held meanwhile.
    std::lock_guard store(store_mu_);
    _save_token(token());
}

void ApiClient::replace_token(std::optional<std::string> token) {
    if (token && token->empty()) {
        token.reset();
    }
    {
        std::lock_guard lock(token_mu_);
        token_ = std::move(token);
    }
    store_held_token();
}

bool ApiClient::drop_token_if(const std::string& sent) {
    {
        std::lock_guard lock(token_mu_);
        if (token_ != sent) {
            return false;
        }
        token_.reset();
    }
    store_held_token();
    return true;
}

}  // namespace orvantix::api_client
