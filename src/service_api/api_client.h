// The client of the service's JSON API: the session token and its file, the version headers,
// the one request routine that turns every answer into a JSON object or an ApiError, and one
// method per endpoint. One instance is shared by every thread: each thread has its own HTTP
// handle, and the token is read and replaced whole under a small lock of its own.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json_text.h"

namespace orvantix::api_client {

using Json = json::Json;

inline constexpr std::string_view APP_VERSION = "1.3.6";
inline constexpr std::string_view CLIENT_PLATFORM = "desktop";
inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.orvantix.example";
inline constexpr std::string_view TOKEN_FILE_NAME = "session.token";

// Every failed call of the service. `what()` is shown to the user unchanged; `cause()` holds the
// transport failure behind "Проверьте подключение к интернету" (for logs; never the token).
class ApiError : public RuntimeFailure {
  public:
    explicit ApiError(std::string message, std::string cause = {})
        : RuntimeFailure(std::move(message)), cause_(std::move(cause)) {}
    const std::string& cause() const noexcept { return cause_; }

  private:
    std::string cause_;
};

// Status 401: the token is invalid or revoked, or the call needs a signed-in account.
class AuthError : public ApiError {
  public:
    using ApiError::ApiError;
};

// The service could not be reached (no connection, no answer in time, a failed handshake): unlike
// an answer of the service, asking again later may succeed.
class NoConnectionError : public ApiError {
  public:
    using ApiError::ApiError;
};

// The answer carried `update_required`: this version must be updated.
class UpdateRequiredError : public ApiError {
  public:
    explicit UpdateRequiredError(std::string message, std::string latest_version = {},
                                 std::string download_url = {})
        : ApiError(std::move(message)),
          latest_version(std::move(latest_version)),
          download_url(std::move(download_url)) {}
    std::string latest_version;
    std::string download_url;
};

// The answer carried `device_limit`: the plan allows no further device.
class DeviceLimitError : public ApiError {
  public:
    using ApiError::ApiError;
};

class ApiClient {
  public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // base_url: the argument, else API_BASE_URL, else DEFAULT_BASE_URL (empty counts as not
    // given), every trailing "/" removed. token_path: the argument, else "session.token" in the
    // data folder (OsError when that folder cannot be made). The token file is read once, here.
    explicit ApiClient(std::optional<std::string> base_url = {},
                       std::optional<std::filesystem::path> token_path = {});
    virtual ~ApiClient() = default;
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    const std::string base_url;
    const std::filesystem::path token_path;

    // The token held now (never an empty text), and whether one is held.
    std::optional<std::string> token() const;
    bool has_token() const;

    // {"Authorization": "Bearer <token>"} while a token is held, else empty.
    Headers _headers() const;

    // One exchange with base_url + path. The version headers always go; the token only with
    // `auth`. `timeout` (seconds) bounds the connection set-up and each wait for data. Returns
    // the answer object; throws ApiError or a subclass by the answer rules. An http base URL
    // whose host is not loopback is refused before anything is sent.
    Json _request(std::string_view method, std::string_view path,
                  const std::optional<Json>& payload = std::nullopt, double timeout = 20,
                  bool auth = true);

    // The token file stripped of white space; none when missing, unreadable, empty, not UTF-8 or
    // a link.
    std::optional<std::string> _load_token() const;
    // Writes the token file (a new file of mode 0600 renamed over whatever is in its place, so
    // that a FIFO or a link there never holds it up or is written through; one made by an
    // elevated copy goes to the folder's owner) or, for none, deletes it. A failed write is
    // logged, a failed delete ignored; the held token is never touched here.
    void _save_token(const std::optional<std::string>& token) const;

    // The answer's "desktop" member, {} when absent. Never sends the token.
    virtual Json get_version();
    // Sign-in and registration: the answer's `user` ({} when absent); on success the answer's
    // `token` (none when absent) replaces the held token and the file. Never send the token.
    virtual Json login(const std::string& email, const Json& password,
                       const std::optional<std::string>& hwid = std::nullopt);
    virtual Json register_account(const std::string& email, const Json& password,
                                  const std::optional<std::string>& hwid = std::nullopt);
    // The account's `user` ({} when absent), or null: without a token, on any ApiError, or when
    // the answer is not `authenticated` (the last two after an AuthError / a missing flag also
    // sign out locally).
    virtual Json me();
    // The answer's `servers` unchanged (null kept), [] when absent.
    virtual Json get_servers();
    // The answer's `plans`, [] when absent. Never sends the token.
    virtual Json get_plans();
    virtual Json create_payment(const Json& plan);
    // InvalidValueError / TypeError for an identifier that is no integer, before any request.
    virtual Json payment_status(const Json& payment_id);
    // false exactly when no token is held, or the service refused the token that is still held
    // (which is then dropped); any other failure counts as alive.
    virtual bool heartbeat(bool connected);
    // Sends the error's text (500 code points at most) and the stage (40 at most) while a token is
    // held; never fails. None gives an empty text.
    virtual void report_error(const std::optional<std::string>& error,
                              const std::optional<std::string>& stage = std::string());
    void report_error(const std::exception& error,
                      const std::optional<std::string>& stage = std::string());
    // Signs out at the service (failures ignored), then locally whatever the answer.
    virtual void logout();
    // Drops the token and deletes its file.
    virtual void logout_local();

  private:
    Json sign_in(std::string_view path, const std::string& email, const Json& password,
                 const std::optional<std::string>& hwid);
    void replace_token(std::optional<std::string> token);
    // Drops the token and its file only while it is still `sent`; true when it did.
    bool drop_token_if(const std::string& sent);

    // Writes the token held now to its file.
    void store_held_token() const;

    mutable std::mutex store_mu_;  // one store of the file at a time; taken before token_mu_
    mutable std::mutex token_mu_;  // innermost; never held during an exchange or a store
    std::optional<std::string> token_;
};

}  // namespace orvantix::api_client
