// The script bridge: the one object whose operations the page calls. It owns the API client, the
// tunnel engine, the connection supervisor and the page's server tester, keeps the user's choices
// in the settings store and turns them into connection requests. It never starts or stops the
// engine itself; the supervisor does.
//
// Threads: every page call runs on a worker thread of its own, several at once; the supervisor's
// thread calls _prepare_region and _remember_region; the main thread builds the bridge and calls
// on_closing at shut-down. The bridge is built once and never destroyed while a thread of the
// supervisor or a page call may still use it.
//
// Locks, always taken in this order, never the other way:
//   lock_  (re-entrant; selecting a region, server or mode, the bypass switch, connect, putting a
//           freshly fetched list in place)
//   -> the supervisor's lock, the settings store's lock, the tester's lock (each only inside
//      the call that takes it; _state takes the supervisor's and the tester's one after the
//      other, never both at once)
//   -> fields_mu_ (innermost; held only to copy or assign the fields below, never while calling
//      out).
// The supervisor's thread never takes lock_, and no lock of the bridge is held across a request
// to the service.
//
// Fields read without lock_: the page's state read (get_state, _state, get_ping, the server
// checks) reads the list and the selection while selection operations and loads write them. They
// live in one `Fields` record behind fields_mu_, so every reader copies them whole and never sees
// a half-made change: each change is one call of change_fields (a load puts its list, selection
// and region in place together). The server list is an immutable shared list that a load or
// sign-out replaces whole; an operation takes the pointer once and works on that one list to its
// end. _user_loaded and _auto_connect are atomics.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel_event.h"
#include "base/json_text.h"
#include "foundation/runtime_support.h"
#include "foundation/vless.h"
#include "service_api/api_client.h"
#include "shell/bridge_dispatcher.h"
#include "supervision/supervisor.h"
#include "supervision/tester.h"
#include "tunnel/engine.h"

namespace orvantix::client_app {

using Json = json::Json;
using vless::VlessServer;

// A server list in place: never null, never changed once published.
using ServerList = std::shared_ptr<const std::vector<VlessServer>>;

// The text added to the device-limit message of a failed list load; the host is that of the
// API client's built-in base address, whatever address is configured.
std::string device_limit_suffix();

// The two callbacks the supervisor calls on its own thread, bound to the bridge.
struct SupervisorCallbacks {
    // Tests and orders a region's candidates before the first attempt of a request.
    std::function<std::vector<VlessServer>(const std::vector<VlessServer>& candidates,
                                           const CancelEvent& cancel, const std::string& region)>
        prepare;
    // Remembers the server of an attempt's first healthy check (region "" for a single server).
    std::function<void(const std::string& region, const VlessServer& server)> on_success;
};

// Builds the supervisor (its thread starts at once) over the engine, the API client's heartbeat
// and the bridge's callbacks.
using SupervisorFactory = std::function<std::shared_ptr<connection_manager::Supervisor>(
    std::shared_ptr<vpn_engine::Engine> engine, std::function<bool(bool connected)> heartbeat,
    SupervisorCallbacks callbacks)>;

// What the bridge is built from. system_deps() gives the real parts; tests put fakes in.
struct JsApiDeps {
    std::shared_ptr<api_client::ApiClient> api;
    std::shared_ptr<vpn_engine::Engine> engine;
    std::string hwid;  // the device identifier, taken once
    std::shared_ptr<runtime_support::Settings> settings;
    bool minimized = false;  // "--minimized" was one of the program's arguments
    SupervisorFactory make_supervisor;
    std::shared_ptr<server_tester::Tester> tester;  // the page's tester
    server_tester::TesterFactory make_tester;       // private testers for connect-time tests
    std::function<bool()> is_admin;
    // Asks for an elevated copy of the program, blocking while the user is asked; true once the
    // consent was given and the copy runs. On false, sets its argument to the launcher's own
    // reason when the launcher refused by itself, and leaves it empty otherwise.
    std::function<bool(std::string* launcher_reason)> relaunch_as_admin;
    // Ends the process at once with status 0, without any shut-down step.
    std::function<void()> exit_process;
    // Hands an address to the default browser; true when it was handed over.
    std::function<bool(const std::string& url)> open_url;
    // The launcher started this copy at logon without rights: the state record says so.
    bool started_without_rights = false;
};

// The real parts, for the program's arguments (without the program name). Defined in
// client_app_system.cpp.
JsApiDeps system_deps(const std::vector<std::string>& args);

// What the state record's `rights_note` says after a logon start without rights.
inline constexpr const char* kNoRightsNote =
    "Запущено при входе в систему без прав на настройку сети: разрешение автозапуска не "
    "подтверждено";

// Why the launcher started this process at logon without rights (platform/logon_start.h), in one
// line of at most platform::kReasonLineMax bytes; nullopt for any other start.
std::optional<std::string> no_rights_reason();

class JsApi {
  public:
    // Builds the bridge in the order the fields are listed below; the supervisor's thread starts
    // here. Every failure reaches the caller. A missing part (the engine aside, which only the
    // supervisor factory uses) is a programming error.
    explicit JsApi(JsApiDeps deps);
    JsApi(const JsApi&) = delete;
    JsApi& operator=(const JsApi&) = delete;

    // ---- Page operations (registered by register_operations) --------------------------------
    // Expected failures return _err(...); unexpected ones (a settings write, an argument of a
    // wrong kind) throw and fail the page's call.

    // The state record; the first call reads the account and, for a signed-in user without
    // servers, loads the list. Drops the user, and ends a wanted connection, once the token is
    // gone.
    Json get_state();
    // Reads the account again and, for a signed-in user, reloads the list; the state record.
    Json refresh();

    Json connect();
    Json disconnect();
    Json get_ping();
    Json maybe_autoconnect();
    Json relaunch_admin();

    Json select_region(const Json& value);
    Json set_selection_mode(const Json& mode);
    Json select_server(const Json& index);
    Json set_bypass(const Json& enabled);

    Json login(const Json& email, const Json& password);
    Json register_account(const Json& email, const Json& password);  // page name "register"
    Json logout();

    Json ping_servers(const Json& force = false);
    Json get_server_checks();

    Json check_update();
    Json open_update();
    Json get_plans();
    Json buy(const Json& plan);
    // A failure that asking again may mend (the service out of reach) also carries
    // `unreachable` true.
    Json check_payment(const Json& payment_id);

    // Shut-down, called once by main: closes the supervisor, then the tester, then sends the
    // last heartbeat. Not a page operation.
    void on_closing();

    // ---- Internal operations: never registered for the page --------------------------------

    // The settings store's get and set for the shell's keys.
    Json _load_setting(std::string_view key, const Json& fallback) const;
    void _save_setting(std::string_view key, const Json& value);

    // The state record: ok, authenticated, user, the supervisor's snapshot keys, is_admin,
    // rights_note (kNoRightsNote, only after a logon start without rights), servers,
    // servers_error, selected, regions, selected_region, selection_mode, bypass_ru. `user` when not
    // null, else the field _user. Takes no lock of the bridge.
    Json _state(const Json& user = nullptr);
    // {ok: false, error: message, then the flags in the order given}.
    static Json _err(std::string_view message,
                     std::vector<std::pair<std::string, Json>> flags = {});

    // The page's entries for one list (take the list once and pass it to both).
    Json _server_list(const std::vector<VlessServer>& servers) const;
    Json _region_list(const std::vector<VlessServer>& servers) const;

    // Fetches the list without lock_, puts it in place with its selection and region under
    // lock_ in one swap of the fields, then reports the outcome with the stage "servers".
    // Service failures become servers_error.
    void _try_load_servers();
    // The default position in a freshly loaded `list`, given the `previous` selection; reads the
    // settings, writes none.
    int _apply_default_selection(const std::vector<VlessServer>& list, int previous) const;
    // The position of the first Belarus server of `list`, if any.
    std::optional<int> _select_default_region(const std::vector<VlessServer>& list) const;

    // Caller holds lock_. Hands the supervisor a request for the current selection.
    void _connect_selected();
    // The supervisor's callbacks; never take lock_.
    std::vector<VlessServer> _prepare_region(const std::vector<VlessServer>& candidates,
                                             const CancelEvent& cancel, const std::string& region);
    void _remember_region(const std::string& region, const VlessServer& server);

    // An address given as a path on the service made into a full address.
    std::string _full_url(const Json& url) const;

    // ---- Fields ---------------------------------------------------------------------------

    // The fields the page reads without lock_ (see the top of this file).
    struct Fields {
        ServerList servers;    // `servers`: the list in place, in the order of the links
        int selected = 0;      // `selected`: a position in `servers` when it is not empty
        Json bypass_ru;        // as stored; not checked for its type
        Json user;             // `_user`: the account, or null
        Json servers_error;    // `_servers_error`: null, or the text of the last failed load
        Json selection_mode;   // "auto" or "manual", as stored
        Json selected_region;  // a region id, as stored
    };
    // A copy of all of them, taken at once.
    Fields fields() const;
    // Just the list in place.
    ServerList servers() const;
    // Runs `change` on the fields under fields_mu_; `change` must not call out of the bridge.
    // Then, outside fields_mu_, tells the watcher.
    template <class Change>
    void change_fields(Change&& change) {
        {
            std::lock_guard guard(fields_mu_);
            std::forward<Change>(change)(fields_);
        }
        if (fields_watcher_)
            fields_watcher_();
    }
    // Called on the changing thread after each change of the fields, with the caller's locks
    // still held: what a reader sees between two changes of one operation. Set (or cleared) only
    // while no other thread changes the fields.
    void watch_fields(std::function<void()> watcher) { fields_watcher_ = std::move(watcher); }

    const std::string hwid;

    bool user_loaded() const { return user_loaded_.load(); }
    bool auto_connect() const { return auto_connect_.load(); }

  private:
    // The supervisor's snapshot says a connection is wanted.
    bool connection_wanted();

    std::shared_ptr<api_client::ApiClient> api_;  // `_api`
    std::shared_ptr<vpn_engine::Engine> engine_;  // `_engine`, only handed to the supervisor
    mutable std::recursive_mutex lock_;           // `_lock`
    std::shared_ptr<runtime_support::Settings> settings_;         // `_settings`
    std::atomic<bool> auto_connect_{false};                       // `_auto_connect`
    std::atomic<bool> user_loaded_{false};                        // `_user_loaded`
    std::shared_ptr<connection_manager::Supervisor> connection_;  // `_connection`
    std::shared_ptr<server_tester::Tester> tester_;               // `_tester`
    server_tester::TesterFactory make_tester_;
    std::function<bool()> is_admin_;
    std::function<bool(std::string* launcher_reason)> relaunch_as_admin_;
    std::function<void()> exit_process_;
    std::function<bool(const std::string&)> open_url_;
    bool started_without_rights_ = false;

    mutable std::mutex fields_mu_;  // innermost
    Fields fields_;
    std::function<void()> fields_watcher_;
};

// Whether `a` is a lower version than `b`, by numeric dot-separated parts.
bool version_lt(const Json& a, const Json& b);

// Fills `dispatcher` with every page operation of `api`, with the number of arguments each takes.
// `api` must outlive the dispatcher.
void register_operations(Dispatcher& dispatcher, JsApi& api);

}  // namespace orvantix::client_app
