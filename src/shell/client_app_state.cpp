/*
 * Builds the page bridge from its injected parts, refusing to start when a required part is
 * missing, and restores the saved bypass, mode and region before the supervisor exists. The
 * supervisor's callbacks lead back into this object. Readers copy the shared fields under
 * fields_mu_ rather than hold it. _state and _err build the records every page call returns. The
 * outer lock_ used by the page operations is separate from fields_mu_.
 */
#include <stdexcept>

#include "shell/client_app.h"

namespace orvantix::client_app {

JsApi::JsApi(JsApiDeps deps)
    : hwid(std::move(deps.hwid)),
      api_(std::move(deps.api)),
      engine_(std::move(deps.engine)),
      settings_(std::move(deps.settings)),
      make_tester_(std::move(deps.make_tester)),
      is_admin_(std::move(deps.is_admin)),
      relaunch_as_admin_(std::move(deps.relaunch_as_admin)),
      exit_process_(std::move(deps.exit_process)),
      open_url_(std::move(deps.open_url)),
      started_without_rights_(deps.started_without_rights) {
    // Checked before anything is loaded or built, so a missing part leaves no supervisor and no
    // settings read behind. The tester is checked here too, although it is only taken at the end.
    if (!api_ || !settings_ || !deps.make_supervisor || !deps.tester || !make_tester_ ||
        !is_admin_ || !relaunch_as_admin_ || !exit_process_ || !open_url_)
        throw std::logic_error("JsApi: a part is missing");

    fields_.servers = std::make_shared<const std::vector<VlessServer>>();
    fields_.selected = 0;
    // An unsaved bypass setting starts switched on.
    fields_.bypass_ru = _load_setting("bypass_ru", true);
    // A minimized start is what marks the first connection as automatic.
    auto_connect_ = deps.minimized;
    fields_.user = nullptr;
    user_loaded_ = false;
    fields_.servers_error = nullptr;
    // Each read goes to the file again, as the store always does.
    fields_.selection_mode = _load_setting("selection_mode", "auto");
    fields_.selected_region = _load_setting("selected_region", "");

    // The callbacks capture the bridge, which outlives the supervisor's thread.
    SupervisorCallbacks callbacks{
        [this](const std::vector<VlessServer>& candidates, const CancelEvent& cancel,
               const std::string& region) { return _prepare_region(candidates, cancel, region); },
        [this](const std::string& region, const VlessServer& server) {
            // Called by the supervisor once a server in `region` has connected, so the bridge can
            // keep that choice.
            _remember_region(region, server);
        }};
    // The heartbeat lambda holds its own copy of the api_ pointer, so it does not depend on this
    // object.
    connection_ = deps.make_supervisor(
        engine_, [api = api_](bool connected) { return api->heartbeat(connected); },
        std::move(callbacks));
    // A factory that returns nothing is refused like a missing part.
    if (!connection_)
        throw std::logic_error("JsApi: no supervisor");
    // Taken only after the supervisor exists. It was checked as non-null above, before the move.
    tester_ = std::move(deps.tester);
}

// The store answers with `fallback` when the key is absent.
Json JsApi::_load_setting(std::string_view key, const Json& fallback) const {
    return settings_->get(key, fallback);
}

void JsApi::_save_setting(std::string_view key, const Json& value) {
    settings_->set(key, value);
}

// Returns a copy, so the caller can read every field consistently after the mutex is released.
JsApi::Fields JsApi::fields() const {
    std::lock_guard guard(fields_mu_);
    return fields_;
}

// Only the shared pointer is copied under the mutex. The list it points to is const, so it can be
// read without the lock.
ServerList JsApi::servers() const {
    std::lock_guard guard(fields_mu_);
    return fields_.servers;
}

// A null `user` means the stored user is reported, for example after an ordinary action; a caller
// that has just fetched a user passes it instead. Snapshot keys are merged after "ok",
// "authenticated" and "user" and replace them if their names match. Keys written later, from
// "is_admin" on, replace any snapshot key of the same name.
Json JsApi::_state(const Json& user) {
    const bool authenticated = api_->has_token();
    // One copy of the fields: the entries and the selection below all come from one list.
    const Fields f = fields();
    const Json& chosen = user.is_null() ? f.user : user;
    const Json snapshot = connection_->snapshot();
    const bool admin = is_admin_();
    Json server_entries = _server_list(*f.servers);
    Json region_entries = _region_list(*f.servers);

    Json out = Json::object();
    out["ok"] = true;
    out["authenticated"] = authenticated;
    out["user"] = chosen;
    for (const auto& [key, value] : snapshot.items())
        out[key] = value;
    out["is_admin"] = admin;
    // Only when it has something to say: otherwise the record keeps its usual keys.
    if (started_without_rights_)
        out["rights_note"] = kNoRightsNote;
    out["servers"] = std::move(server_entries);
    out["servers_error"] = f.servers_error;
    out["selected"] = f.selected;
    out["regions"] = std::move(region_entries);
    out["selected_region"] = f.selected_region;
    out["selection_mode"] = f.selection_mode;
    out["bypass_ru"] = f.bypass_ru;
    return out;
}

// Flags are added after "ok" and "error" and can override them. Passing {{"unreachable", true}}
// gives {"ok": false, "error": message, "unreachable": true}.
Json JsApi::_err(std::string_view message, std::vector<std::pair<std::string, Json>> flags) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string(message);
    for (auto& [name, value] : flags)
        out[name] = std::move(value);
    return out;
}

}  // namespace orvantix::client_app
