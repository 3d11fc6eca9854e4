// The account state and the server-list load: get_state, refresh and the default selection.
#include <stdexcept>
#include <vector>

#include "bridge_fixture.h"
#include "supervision/connection_manager.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;

// Germany at 0 and 2, Belarus at 3 and 5, France at 1 and 4.
const std::vector<std::string> kLinks = {
    link("de1.example", "Germany"), link("fr1.example", "France"), link("de2.example", "Germany"),
    link("by1.example", "Belarus"), link("fr2.example", "France"), link("by2.example", "Belarus"),
};

// The identity the bridge stores as selected_server_id, derived from the parsed link as the bridge
// derives it.
std::string key_of(const std::string& link_text) {
    return connection_manager::server_key(vless::parse_vless_url(link_text));
}

// The first state read asks the service for the account and loads the list; a successful load
// reports an empty text.
TEST_F(BridgeTest, FirstStateReadLoadsAccountAndList) {
    serve_links(kLinks);
    JsApi& bridge = make();
    const Json s = bridge.get_state();
    EXPECT_EQ(s["user"], (Json{{"email", "u@x.ru"}}));
    EXPECT_EQ(s["authenticated"], true);
    EXPECT_EQ(s["servers"].size(), 6u);
    EXPECT_EQ(s["regions"].size(), 3u);
    EXPECT_EQ(s["servers_error"], nullptr);
    EXPECT_EQ(reports(), std::vector<std::string>{""});
    EXPECT_TRUE(bridge.user_loaded());

    // Later reads neither ask for the account nor load again.
    bridge.get_state();
    // One request of each proves the second read reused both.
    EXPECT_EQ(count_requests("/api/auth/me"), 1u);
    EXPECT_EQ(count_requests("/api/vpn/config"), 1u);
    EXPECT_EQ(bridge.fields().user, (Json{{"email", "u@x.ru"}}));
}

// With no token no request is made; a 500 keeps the session authenticated with no user, a 401
// signs out, and an empty account gives an empty user object; in none of these cases is the list
// loaded.
TEST_F(BridgeTest, FirstStateReadWithoutAUsableAccount) {
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::optional<Reply> me;  // none: the service is not reached
        Json user;
        bool authenticated;
    };
    const Case cases[] = {
        {"no token", std::nullopt, Reply(200, kAccount), nullptr, false},
        {"service error", "TOK", Reply(500, "{}"), nullptr, true},
        {"token refused", "TOK", Reply(401, "{}"), nullptr, false},
        {"empty account", "TOK", Reply(200, R"({"authenticated": true, "user": {}})"),
         Json::object(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(data_.path() / "session.token");
        // The service and its counts are shared across cases, so each case compares against counts
        // taken before it.
        const std::size_t loads = count_requests("/api/vpn/config");
        const std::size_t all = service_.request_count();
        service_.route("GET", "/api/auth/me", *c.me);
        serve_links(kLinks);
        JsApi& bridge = make(c.token);
        const Json s = bridge.get_state();
        EXPECT_EQ(s["user"], c.user);
        EXPECT_EQ(s["authenticated"], c.authenticated);
        EXPECT_EQ(s["servers"], Json::array());
        EXPECT_EQ(count_requests("/api/vpn/config"), loads);
        EXPECT_EQ(supervisor_->disconnects(), 0);  // nothing was wanted
        // Only the account request is made, and only when there is a token.
        EXPECT_EQ(service_.request_count() - all, c.token ? 1u : 0u);
    }
}

TEST_F(BridgeTest, LostTokenDropsTheUserAndEndsOnlyAWantedConnection) {
    serve_links(kLinks);
    JsApi& bridge = make();
    bridge.get_state();
    // Drops the token locally without the bridge being told.
    api_->logout_local();  // as a refused heartbeat does

    Json s = bridge.get_state();
    EXPECT_EQ(s["user"], nullptr);
    EXPECT_EQ(s["authenticated"], false);
    // Nothing was wanted, so there is nothing to end; with a connection wanted, the next read ends
    // it.
    EXPECT_EQ(supervisor_->disconnects(), 0);

    supervisor_->set_desired(true);
    bridge.get_state();
    EXPECT_EQ(supervisor_->disconnects(), 1);
}

// A refresh asks for the account and loads the list; the load happens only when the account answer
// succeeds.
TEST_F(BridgeTest, RefreshReadsTheAccountAgain) {
    serve_links(kLinks);
    JsApi& bridge = make();
    // A refresh is not the first state read: that one still asks for the account.
    EXPECT_EQ(bridge.refresh()["servers"].size(), 6u);
    // The refresh does not count as the first state read, so the next get_state asks for the
    // account again, giving two account requests but still one list load.
    EXPECT_FALSE(bridge.user_loaded());
    bridge.get_state();
    EXPECT_EQ(count_requests("/api/auth/me"), 2u);
    EXPECT_EQ(count_requests("/api/vpn/config"), 1u);  // the list is there already

    // A service error keeps the user and the list; the account of the answer is the record's.
    service_.route("GET", "/api/auth/me", Reply(503, "{}"));
    // A 503 keeps the user and the list and loads nothing.
    Json s = bridge.refresh();
    EXPECT_EQ(s["user"], (Json{{"email", "u@x.ru"}}));
    EXPECT_EQ(count_requests("/api/vpn/config"), 1u);

    service_.route("GET", "/api/auth/me",
                   Reply(200, R"({"authenticated": true, "user": {"email": "new@x.ru"}})"));
    // A successful answer replaces the user and loads the list again.
    s = bridge.refresh();
    EXPECT_EQ(s["user"], (Json{{"email", "new@x.ru"}}));
    EXPECT_EQ(count_requests("/api/vpn/config"), 2u);

    // A refused token ends the connection even when none is wanted.
    service_.route("GET", "/api/auth/me", Reply(401, "{}"));
    // The refused token ends the connection even though none is wanted here.
    s = bridge.refresh();
    EXPECT_EQ(s["user"], nullptr);
    EXPECT_EQ(supervisor_->disconnects(), 1);
}

// A failed load empties the list, sets and reports the error, and keeps the selection, the wanted
// connection and the token, even after a 401.
TEST_F(BridgeTest, FailedFetchSetsTheErrorReportsItAndLeavesTheConnection) {
    struct Case {
        const char* name;
        Reply reply;
        std::string error;
    };
    const Case cases[] = {
        {"server error", Reply(500, "{}"), "Ошибка сервера (500)"},
        {"own text", Reply(502, R"({"error": "Профилактика"})"), "Профилактика"},
        {"token refused", Reply(401, "{}"), "Требуется вход"},
        {"device limit", Reply(409, R"({"device_limit": true, "error": "Лимит устройств."})"),
         "Лимит устройств." + device_limit_suffix()},
        {"servers null", Reply(200, R"({"servers": null})"), "Сервер вернул неверный ответ"},
        {"servers not texts", Reply(200, R"({"servers": ["vless://a@b:1", 5]})"),
         "Сервер вернул неверный ответ"},
    };
    EXPECT_EQ(device_limit_suffix(),
              " Освободите место в личном кабинете на api.orvantix.example.");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve_links(kLinks);
        JsApi& bridge = make();
        bridge.get_state();
        // A selection is set before the failing load, to show that the failure keeps it.
        bridge.change_fields([](JsApi::Fields& f) { f.selected = 2; });
        supervisor_->set_desired(true);
        const std::size_t before = reports().size();

        service_.route("GET", "/api/vpn/config", c.reply);
        const Json s = bridge.refresh();
        EXPECT_EQ(s["servers_error"], c.error);
        EXPECT_EQ(s["servers"], Json::array());
        EXPECT_EQ(s["selected"], 2);
        EXPECT_EQ(s["desired"], true);
        EXPECT_EQ(reports().size(), before + 1);
        EXPECT_EQ(reports().back(), c.error);
        EXPECT_EQ(supervisor_->disconnects(), 0);
        EXPECT_TRUE(api_->has_token());

        // The next successful load clears the error.
        serve_links({});
        // An empty list that loads fine is a success: it clears the error and reports an empty
        // text.
        EXPECT_EQ(bridge.refresh()["servers_error"], nullptr);
        EXPECT_EQ(reports().back(), "");
        // The supervisor is shared across cases, so the next case starts with nothing wanted.
        supervisor_->set_desired(false);
    }
}

// A fresh start prefers the first Belarus server (3); a saved server identity beats a saved
// address, and the address is used when the identity is gone; in auto mode a listed saved region
// moves the selection to its first server (1 for FR); a saved region that is absent or not a text
// is kept; a previous index past the end is lowered to the last entry (5 to 1); an empty or
// unparsable list gives 0 and an empty region that is not saved.
TEST_F(BridgeTest, DefaultSelection) {
    const std::string by2 = kLinks[5];
    struct Case {
        const char* name;
        Json settings;
        std::vector<std::string> links;
        int previous;  // `selected` before the load
        int selected;
        Json region;  // the field afterwards
        Json saved;   // "selected_region" in the file afterwards (null: absent)
    };
    const Case cases[] = {
        {"fresh start, Belarus first in auto", Json::object(), kLinks, 0, 3, "BY", "BY"},
        {"fresh start, Belarus in manual",
         {{"selection_mode", "manual"}},
         kLinks,
         0,
         3,
         "BY",
         "BY"},
        {"no Belarus keeps the previous",
         Json::object(),
         {kLinks[0], kLinks[1], kLinks[2]},
         1,
         1,
         "FR",
         "FR"},
        {"previous beyond the list is lowered",
         {{"selection_mode", "manual"}},
         {kLinks[0], kLinks[1]},
         5,
         1,
         "FR",
         "FR"},
        {"saved identity beats saved address",
         {{"selection_mode", "manual"},
          {"selected_server_id", key_of(kLinks[4])},
          {"selected_server", "de2.example"}},
         kLinks,
         0,
         4,
         "FR",
         "FR"},
        {"saved address when the identity is gone",
         {{"selection_mode", "manual"},
          {"selected_server_id", "0123456789abcdef01234567"},
          {"selected_server", "de2.example"}},
         kLinks,
         0,
         2,
         "DE",
         "DE"},
        {"auto mode moves to the saved region's first server",
         {{"selected_region", "FR"}, {"selected_server_id", key_of(kLinks[2])}},
         kLinks,
         0,
         1,
         "FR",
         "FR"},
        {"saved region absent from the list is kept",
         {{"selected_region", "NL"}, {"selected_server", "de2.example"}},
         kLinks,
         0,
         2,
         "NL",
         "NL"},
        {"saved region that is not a text is kept",
         {{"selected_region", 7}, {"selection_mode", "manual"}},
         kLinks,
         0,
         3,
         7,
         7},
        {"empty list", Json::object(), {}, 4, 0, "", nullptr},
        {"no link parses", Json::object(), {"http://x", "vless://"}, 4, 0, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own settings only.
        std::filesystem::remove(settings_file());
        if (!c.settings.empty())
            save_settings(c.settings);
        serve_links(c.links);
        JsApi& bridge = make();
        bridge.change_fields([&](JsApi::Fields& f) { f.selected = c.previous; });
        bridge._try_load_servers();
        const JsApi::Fields f = bridge.fields();
        EXPECT_EQ(f.servers->size(), vless::parse_many(c.links).size());
        EXPECT_EQ(f.selected, c.selected);
        EXPECT_EQ(f.selected_region, c.region);
        // What was written to the settings file, with null when nothing was saved.
        EXPECT_EQ(saved_settings().value("selected_region", Json()), c.saved);
        EXPECT_EQ(f.servers_error, nullptr);
        EXPECT_EQ(reports().back(), "");
    }
}

// In auto mode, a saved region missing from the list ends a wanted connection without starting
// another and keeps the region as saved.
TEST_F(BridgeTest, AutoModeLoadWithoutTheSavedRegionEndsAWantedConnection) {
    save_settings({{"selected_region", "NL"}});
    serve_links(kLinks);
    JsApi& bridge = make();
    supervisor_->set_desired(true);
    bridge._try_load_servers();
    EXPECT_EQ(supervisor_->disconnects(), 1);
    EXPECT_TRUE(supervisor_->connects().empty());
    EXPECT_EQ(bridge.fields().selected_region, "NL");

    // An empty list leaves the connection alone.
    supervisor_->set_desired(true);
    // The empty list is a success: it ends nothing and reports a second empty text.
    serve_links({});
    bridge._try_load_servers();
    EXPECT_EQ(supervisor_->disconnects(), 1);
    EXPECT_EQ(reports(), (std::vector<std::string>{"", ""}));
}

// With a connection wanted, a load hands the supervisor a new request: in auto mode the saved
// region's servers with its first server leading; in manual mode the saved server alone, with no
// region and no candidates, even though the saved region is absent.
TEST_F(BridgeTest, LoadHandsAWantedConnectionANewRequest) {
    struct Case {
        const char* name;
        Json settings;
        std::string server;  // address of the request's server
        std::string region;
        std::size_t candidates;
    };
    const Case cases[] = {
        {"auto, saved region listed", {{"selected_region", "FR"}}, "fr1.example", "FR", 2},
        {"manual, saved region absent",
         {{"selection_mode", "manual"},
          {"selected_region", "NL"},
          {"selected_server", "by2.example"}},
         "by2.example",
         "",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        supervisor_ = std::make_shared<FakeSupervisor>();
        save_settings(c.settings);
        serve_links(kLinks);
        JsApi& bridge = make();
        supervisor_->set_desired(true);
        bridge._try_load_servers();
        const auto connects = supervisor_->connects();
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0].server.address, c.server);
        EXPECT_EQ(connects[0].region, c.region);
        EXPECT_EQ(connects[0].candidates.size(), c.candidates);
        EXPECT_EQ(supervisor_->disconnects(), 0);
    }
}

TEST_F(BridgeTest, LoadFailureOutsideTheServiceReachesTheCaller) {
    // The region of a fresh start cannot be saved: the call fails, nothing is reported.
    std::filesystem::create_directory(settings_file());
    serve_links(kLinks);
    JsApi& bridge = make();
    EXPECT_THROW(bridge._try_load_servers(), OsError);
    const JsApi::Fields f = bridge.fields();
    // The load itself succeeded, so the new list and its default selection (3, the first Belarus
    // server) stay, with no error and no report.
    EXPECT_EQ(f.servers->size(), 6u);  // the new list with its default selection stays
    EXPECT_EQ(f.selected, 3);
    EXPECT_EQ(f.servers_error, nullptr);
    EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace orvantix::client_app::test
