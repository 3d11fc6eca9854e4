// The page's operation table of the bridge.
#include <map>
#include <utility>

#include "bridge_fixture.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;

// Each value in the map is the smallest and largest argument count an operation accepts. For
// example, ping_servers takes 0 or 1 arguments, so a call with 2 must be refused.
TEST_F(BridgeTest, PageReachesEveryOperationWithItsArgumentCountAndNothingElse) {
    Dispatcher dispatcher;
    register_operations(dispatcher, make());
    const std::map<std::string, std::pair<int, int>> expected = {
        {"buy", {1, 1}},
        {"check_payment", {1, 1}},
        {"check_update", {0, 0}},
        {"connect", {0, 0}},
        {"disconnect", {0, 0}},
        {"get_ping", {0, 0}},
        {"get_autostart", {0, 0}},
        {"get_plans", {0, 0}},
        {"get_server_checks", {0, 0}},
        {"get_state", {0, 0}},
        {"login", {2, 2}},
        {"logout", {0, 0}},
        {"maybe_autoconnect", {0, 0}},
        {"open_update", {0, 0}},
        {"ping_servers", {0, 1}},
        {"refresh", {0, 0}},
        {"register", {2, 2}},
        {"relaunch_admin", {0, 0}},
        {"select_region", {1, 1}},
        {"select_server", {1, 1}},
        {"set_autostart", {1, 1}},
        {"set_bypass", {1, 1}},
        {"set_selection_mode", {1, 1}},
    };
    // Iterating a std::map yields its keys in sorted order. The comparison therefore requires
    // dispatcher.names() to list exactly these names, sorted, with nothing added or missing.
    std::vector<std::string> names;
    for (const auto& [name, arity] : expected)
        names.push_back(name);
    EXPECT_EQ(dispatcher.names(), names);

    // One argument too few and one too many fail before any operation runs.
    const auto arguments = [](int n) { return Json(std::vector<Json>(n, Json("x"))); };
    for (const auto& [name, arity] : expected) {
        SCOPED_TRACE(name);
        // An operation whose minimum is zero has no shorter argument list to try, so only the
        // too-many case is checked for it.
        if (arity.first > 0) {
            EXPECT_NE(dispatcher.call(name, arguments(arity.first - 1)).error.find("аргумент"),
                      std::string::npos);
        }
        EXPECT_NE(dispatcher.call(name, arguments(arity.second + 1)).error.find("аргумент"),
                  std::string::npos);
    }
    // Names outside the table must be refused even where the bridge has such a method, as it does
    // with _state.
    for (const char* hidden : {"on_closing", "_state", "_try_load_servers", "register_account"})
        EXPECT_FALSE(dispatcher.call(hidden, Json::array()).ok) << hidden;
}

TEST_F(BridgeTest, PageCallReturnsTheOperationsResult) {
    // One served link gives the bridge one server. The state reached through the dispatcher must
    // hold that single server and equal a direct _state() call on the same bridge.
    serve_links({link("de1.example", "Germany")});
    Dispatcher dispatcher;
    JsApi& bridge = make();
    register_operations(dispatcher, bridge);
    const auto out = dispatcher.call("get_state", Json::array());
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value["servers"].size(), 1u);
    EXPECT_EQ(out.value, bridge._state());
}

}  // namespace
}  // namespace orvantix::client_app::test
