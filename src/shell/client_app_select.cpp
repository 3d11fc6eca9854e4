// The page's choices: a region, the selection mode, one server and the bypass switch. Each is
// saved at once and, while a connection is wanted, handed to the supervisor as a new request.
#include "service_api/integer_value.h"
#include "service_api/json_members.h"
#include "shell/client_app.h"
#include "shell/region_match.h"
#include "supervision/connection_manager.h"

namespace orvantix::client_app {

Json JsApi::select_region(const Json& value) {
    std::lock_guard guard(lock_);
    const ServerList list = servers();
    const auto first = std::find_if(list->begin(), list->end(),
                                    [&](const VlessServer& s) { return in_region(s, value); });
    if (first == list->end())
        return _err("Регион больше не доступен. Обновите список.");
    change_fields([&](Fields& f) {
        f.selected_region = value;
        f.selection_mode = "auto";
        f.selected = static_cast<int>(first - list->begin());
    });
    _save_setting("selected_region", value);
    _save_setting("selection_mode", "auto");
    if (connection_wanted())
        _connect_selected();
    return _state();
}

Json JsApi::set_selection_mode(const Json& mode) {
    if (mode != "auto" && mode != "manual")
        return _err("Неверный режим выбора");
    std::lock_guard guard(lock_);
    const Fields f = fields();
    if (mode == "auto" && !region_listed(*f.servers, f.selected_region))
        return _err("Выбранный регион временно отсутствует. Выберите другой регион.");
    change_fields([&](Fields& fields) { fields.selection_mode = mode; });
    _save_setting("selection_mode", mode);
    if (!f.servers->empty() && connection_wanted())
        _connect_selected();
    return _state();
}

Json JsApi::select_server(const Json& index) {
    std::lock_guard guard(lock_);
    using api_client::IntegerKind;
    const api_client::IntegerResult position = api_client::to_integer(index);
    if (position.kind == IntegerKind::NotInteger || position.kind == IntegerKind::WrongType)
        return _err("Неверный сервер");
    const ServerList list = servers();
    // A number too large for 64 bits is a position like any other outside the list.
    if (position.kind == IntegerKind::OutOfRange || position.value < 0 ||
        static_cast<std::uint64_t>(position.value) >= list->size())
        return _err("Сервер больше не доступен. Обновите список.");

    const VlessServer& server = (*list)[static_cast<std::size_t>(position.value)];
    const std::string region = region_policy::region_id(server);
    change_fields([&](Fields& f) {
        f.selected = static_cast<int>(position.value);
        f.selection_mode = "manual";
        f.selected_region = region;
    });
    _save_setting("selection_mode", "manual");
    _save_setting("selected_region", region);
    _save_setting("selected_server", server.address);
    _save_setting("selected_server_id", connection_manager::server_key(server));
    if (connection_wanted())
        _connect_selected();
    return _state();
}

Json JsApi::set_bypass(const Json& enabled) {
    std::lock_guard guard(lock_);
    const bool on = api_client::truthy(enabled);
    change_fields([&](Fields& f) { f.bypass_ru = on; });
    _save_setting("bypass_ru", on);
    const bool reconnecting = connection_wanted();
    if (reconnecting && !servers()->empty())
        _connect_selected();
    return Json{{"ok", true}, {"bypass_ru", on}, {"reconnecting", reconnecting}};
}

}  // namespace orvantix::client_app
