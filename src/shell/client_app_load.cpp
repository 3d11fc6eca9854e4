#include <algorithm>
#include <optional>

#include "service_api/json_members.h"
#include "shell/client_app.h"
#include "shell/region_match.h"
#include "supervision/connection_manager.h"
#include "supervision/region_policy.h"

namespace orvantix::client_app {

namespace {

using api_client::truthy;

// What a list answer whose `servers` member is not a list of texts fails with.
constexpr std::string_view INVALID_ANSWER = "Сервер вернул неверный ответ";

// The host of an absolute address: what lies between "://" and the next "/", ":" or end.
std::string host_of(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    return std::string(url.substr(0, url.find_first_of("/:?#")));
}

bool is_list_of_texts(const Json& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
}

}  // namespace

std::string device_limit_suffix() {
    return " Освободите место в личном кабинете на " + host_of(api_client::DEFAULT_BASE_URL) + ".";
}

bool JsApi::connection_wanted() {
    const Json snapshot = connection_->snapshot();
    const auto desired = snapshot.find("desired");
    return desired != snapshot.end() && *desired == true;
}

Json JsApi::get_state() {
    if (!user_loaded_) {
        const Json user = api_->me();
        change_fields([&](Fields& f) { f.user = user; });
        user_loaded_ = true;
        if (truthy(user) && servers()->empty())
            _try_load_servers();
    }
    if (!api_->has_token()) {
        change_fields([](Fields& f) { f.user = nullptr; });
        if (connection_wanted())
            connection_->disconnect();
    }
    return _state();
}

Json JsApi::refresh() {
    const Json account = api_->me();
    if (!account.is_null()) {
        change_fields([&](Fields& f) { f.user = account; });
    } else if (!api_->has_token()) {
        change_fields([](Fields& f) { f.user = nullptr; });
        connection_->disconnect();
    }
    if (truthy(account))
        _try_load_servers();
    return _state(account);
}

void JsApi::_try_load_servers() {
    change_fields([](Fields& f) { f.servers_error = nullptr; });

    Json links;
    std::optional<std::string> failure;
    try {
        links = api_->get_servers();
        // Anything but a list of texts is a broken answer, reported like any failed fetch.
        if (!is_list_of_texts(links))
            throw api_client::ApiError(std::string(INVALID_ANSWER));
    } catch (const api_client::DeviceLimitError& e) {
        failure = std::string(e.what()) + device_limit_suffix();
    } catch (const api_client::ApiError& e) {
        failure = e.what();
    }
    if (failure) {
        // Selection, settings and a wanted connection stay as they are.
        auto empty = std::make_shared<const std::vector<VlessServer>>();
        change_fields([&](Fields& f) {
            f.servers = std::move(empty);
            f.servers_error = *failure;
        });
        api_->report_error(failure, "servers");
        return;
    }

    {
        std::lock_guard guard(lock_);
        const ServerList list =
            std::make_shared<const std::vector<VlessServer>>(vless::parse_many(links));
        // Only holders of lock_ write these, so they stay as read until the swap below.
        const Fields before = fields();
        const int by_default = _apply_default_selection(*list, before.selected);

        // The saved region, not the field, decides; a fresh start saves the default's region.
        Json saved = _load_setting("selected_region", "");
        if (!truthy(saved) && !list->empty()) {
            saved = region_policy::region_id(list->at(by_default));
            try {
                _save_setting("selected_region", saved);
            } catch (...) {
                // The new list goes in place with its default selection all the same.
                change_fields([&](Fields& f) {
                    f.servers = list;
                    f.selected = by_default;
                });
                throw;
            }
        }
        const auto first = std::find_if(list->begin(), list->end(),
                                        [&](const VlessServer& s) { return in_region(s, saved); });
        const bool listed = first != list->end();
        const Json& mode = before.selection_mode;
        const int selected =
            mode == "auto" && listed ? static_cast<int>(first - list->begin()) : by_default;
        // One swap: a reader sees the old list with its selection and region, or the new list
        // with its own, never the new list with the old selection.
        change_fields([&](Fields& f) {
            f.servers = list;
            f.selected = selected;
            f.selected_region = saved;
        });

        if (!list->empty() && connection_wanted()) {
            if (mode == "manual" || listed)
                _connect_selected();
            else
                connection_->disconnect();
        }
    }
    api_->report_error(std::nullopt, "servers");
}

int JsApi::_apply_default_selection(const std::vector<VlessServer>& list, int previous) const {
    if (list.empty())
        return 0;
    const Json id = _load_setting("selected_server_id", "");
    if (id.is_string()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (connection_manager::server_key(list[i]) == id.get_ref<const std::string&>())
                return static_cast<int>(i);
        }
    }
    // A saved address that is not a text matches no server.
    const Json address = _load_setting("selected_server", "");
    if (address.is_string() && !address.get_ref<const std::string&>().empty()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].address == address.get_ref<const std::string&>())
                return static_cast<int>(i);
        }
    }
    if (const auto belarus = _select_default_region(list))
        return *belarus;
    return std::min(previous, static_cast<int>(list.size()) - 1);
}

std::optional<int> JsApi::_select_default_region(const std::vector<VlessServer>& list) const {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].iso2 == "by")
            return static_cast<int>(i);
    }
    return std::nullopt;
}

}  // namespace orvantix::client_app
