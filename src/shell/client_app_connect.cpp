// Connecting and disconnecting, the automatic connect after a hidden start, the elevated restart
// and shut-down.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/errors.h"
#include "service_api/json_members.h"
#include "shell/client_app.h"
#include "shell/region_match.h"

namespace orvantix::client_app {

namespace {

constexpr std::string_view kRegionMissing =
    "Выбранный регион временно отсутствует. Обновите список или выберите другой.";

// Whether the prompt was refused or dismissed: pkexec's status tells them apart only with some
// agents.
constexpr std::string_view kRightsNotGiven = "Не удалось запросить права администратора";

// The process lives this long after a granted restart, so the page still gets its answer.
constexpr std::chrono::milliseconds kRestartExitDelay{500};

// {ok: true, then `extra`, then the supervisor's state keys}.
Json ok_with(const Json& snapshot, const Json& extra = Json::object()) {
    Json out = Json::object();
    out["ok"] = true;
    for (const auto& [key, value] : extra.items())
        out[key] = value;
    for (const auto& [key, value] : snapshot.items())
        out[key] = value;
    return out;
}

Json not_started() {
    return Json{{"ok", true}, {"started", false}};
}

}  // namespace

Json JsApi::connect() {
    std::lock_guard guard(lock_);
    if (!api_->has_token())
        return _err("Сначала войдите в аккаунт");
    if (!is_admin_())
        return _err("Нужны права администратора", {{"need_admin", true}});
    const Fields f = fields();
    if (f.servers->empty()) {
        const bool has_message =
            f.servers_error.is_string() && !f.servers_error.get_ref<const std::string&>().empty();
        return _err(has_message ? f.servers_error.get<std::string>()
                                : "Обновите список серверов или активируйте подписку",
                    {{"need_subscription", true}});
    }
    if (f.selection_mode == "auto" && !region_listed(*f.servers, f.selected_region))
        return _err(kRegionMissing);
    _connect_selected();
    return ok_with(connection_->snapshot());
}

void JsApi::_connect_selected() {
    const Fields f = fields();
    const std::vector<VlessServer>& list = *f.servers;
    // First in both modes: an empty list or a position outside it hands nothing over.
    if (f.selected < 0 || static_cast<std::size_t>(f.selected) >= list.size())
        throw std::out_of_range("no server at the selected position");
    const VlessServer& server = list[static_cast<std::size_t>(f.selected)];
    const bool bypass = api_client::truthy(f.bypass_ru);

    if (f.selection_mode == "auto") {
        std::vector<VlessServer> candidates;
        for (const VlessServer& s : list) {
            if (in_region(s, f.selected_region))
                candidates.push_back(s);
        }
        if (candidates.empty())
            throw InvalidValueError(std::string(kRegionMissing));
        const VlessServer first = candidates.front();
        connection_->connect(first, bypass, std::move(candidates),
                             f.selected_region.get<std::string>());
        return;
    }
    connection_->connect(server, bypass);
}

Json JsApi::disconnect() {
    connection_->disconnect();
    return ok_with(connection_->snapshot());
}

Json JsApi::get_ping() {
    const bool authenticated = api_->has_token();
    return ok_with(connection_->snapshot(), Json{{"authenticated", authenticated}});
}

Json JsApi::maybe_autoconnect() {
    // Cleared before the tests: only the first call after a hidden start may connect.
    if (!auto_connect_.exchange(false))
        return not_started();
    if (connection_wanted() || !api_->has_token() || servers()->empty())
        return not_started();
    return connect();
}

Json JsApi::relaunch_admin() {
    std::string launcher_reason;
    if (!relaunch_as_admin_(&launcher_reason)) {
        // Only the launcher's own refusal says why (an untrusted program folder, say): the user
        // can act on it.
        return _err(launcher_reason.empty()
                        ? std::string(kRightsNotGiven)
                        : std::string(kRightsNotGiven) + ": " + launcher_reason);
    }
    // No shut-down step: the cores go with the process and the guard with its handles, and
    // the new copy waits for the guard meanwhile.
    std::thread([exit_process = exit_process_] {
        std::this_thread::sleep_for(kRestartExitDelay);
        try {
            exit_process();
        } catch (...) {
        }
    }).detach();
    return Json{{"ok", true}};
}

void JsApi::on_closing() {
    connection_->close();
    tester_->close();
    api_->heartbeat(false);
}

}  // namespace orvantix::client_app
