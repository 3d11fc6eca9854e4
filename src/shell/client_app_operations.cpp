/*
 * Binds each operation name the page can call to a JsApi method or an autostart helper. The count
 * after each name matches how many arguments the handler reads from a. The handlers pass a[0] and
 * a[1] on unchanged, so conversion and checks stay in the methods. Every handler except the
 * autostart ones holds api by reference, so api must outlive any call made through the dispatcher.
 */
#include "shell/autostart.h"
#include "shell/client_app.h"

namespace orvantix::client_app {

// The page reaches exactly these; on_closing and the internal operations stay out of reach.
void register_operations(Dispatcher& dispatcher, JsApi& api) {
    using Args = const Json&;
    dispatcher.add("get_state", 0, [&api](Args) { return api.get_state(); });
    dispatcher.add("refresh", 0, [&api](Args) { return api.refresh(); });

    dispatcher.add("connect", 0, [&api](Args) { return api.connect(); });
    dispatcher.add("disconnect", 0, [&api](Args) { return api.disconnect(); });
    dispatcher.add("get_ping", 0, [&api](Args) { return api.get_ping(); });
    dispatcher.add("maybe_autoconnect", 0, [&api](Args) { return api.maybe_autoconnect(); });
    dispatcher.add("relaunch_admin", 0, [&api](Args) { return api.relaunch_admin(); });

    dispatcher.add("select_region", 1, [&api](Args a) { return api.select_region(a[0]); });
    dispatcher.add("set_selection_mode", 1,
                   [&api](Args a) { return api.set_selection_mode(a[0]); });
    dispatcher.add("select_server", 1, [&api](Args a) { return api.select_server(a[0]); });
    dispatcher.add("set_bypass", 1, [&api](Args a) { return api.set_bypass(a[0]); });

    dispatcher.add("login", 2, [&api](Args a) { return api.login(a[0], a[1]); });
    // The page's name is "register" while the method is register_account.
    dispatcher.add("register", 2, [&api](Args a) { return api.register_account(a[0], a[1]); });
    dispatcher.add("logout", 0, [&api](Args) { return api.logout(); });

    // Zero or one argument: with none, ping_servers runs with its default force value, otherwise
    // the page's value is passed on.
    dispatcher.add("ping_servers", 0, 1, [&api](Args a) {
        return a.empty() ? api.ping_servers() : api.ping_servers(a[0]);
    });
    dispatcher.add("get_server_checks", 0, [&api](Args) { return api.get_server_checks(); });

    dispatcher.add("check_update", 0, [&api](Args) { return api.check_update(); });
    dispatcher.add("open_update", 0, [&api](Args) { return api.open_update(); });
    dispatcher.add("get_plans", 0, [&api](Args) { return api.get_plans(); });
    dispatcher.add("buy", 1, [&api](Args a) { return api.buy(a[0]); });
    dispatcher.add("check_payment", 1, [&api](Args a) { return api.check_payment(a[0]); });

    // These two reach no JsApi state and capture nothing.
    dispatcher.add("get_autostart", 0, [](Args) { return autostart::get_autostart_result(); });
    dispatcher.add("set_autostart", 1,
                   [](Args a) { return autostart::set_autostart_result(a[0]); });
}

}  // namespace orvantix::client_app
