// The bridge's start values, the state record and the failure result.
#include <algorithm>
#include <vector>

#include "bridge_fixture.h"
#include "platform/logon_start.h"
#include "support/temp_dir.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;

// Returns the keys in the order items() gives them, so the key-order test below can compare a
// sequence rather than a set.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items())
        out.push_back(key);
    return out;
}

// Whatever the settings file holds is taken as is: a bypass_ru of "no" and a selection_mode of 5
// reach the fields unchanged. A missing or unparsable file gives true, "auto" and "".
TEST_F(BridgeTest, StartValuesComeFromTheSettingsFileUnchecked) {
    struct Case {
        const char* settings;  // nullptr: no file
        Json bypass_ru;
        Json selection_mode;
        Json selected_region;
    };
    const Case cases[] = {
        {nullptr, true, "auto", ""},
        {"not json", true, "auto", ""},
        {R"({"bypass_ru": false, "selection_mode": "manual", "selected_region": "DE"})", false,
         "manual", "DE"},
        {R"({"bypass_ru": "no", "selection_mode": 5, "selected_region": null})", "no", 5, nullptr},
    };
    for (const Case& c : cases) {
        // A null settings pointer cannot be traced, so the no-file case is labelled by hand.
        SCOPED_TRACE(c.settings ? c.settings : "no file");
        // Clears the previous case's file, so the nullptr case really starts with none.
        std::filesystem::remove(settings_file());
        if (c.settings)
            api_client::test::write_file(settings_file(), c.settings);
        // The bridge is made after the file is in place, so its start values come from this case's
        // file.
        const JsApi& bridge = make();
        const JsApi::Fields f = bridge.fields();
        EXPECT_EQ(f.bypass_ru, c.bypass_ru);
        EXPECT_EQ(f.selection_mode, c.selection_mode);
        EXPECT_EQ(f.selected_region, c.selected_region);
        // Whatever the file says, a new bridge starts with selection 0, an allocated but empty
        // server list, no user and no list error.
        EXPECT_EQ(f.selected, 0);
        EXPECT_TRUE(f.servers && f.servers->empty());
        EXPECT_TRUE(f.user.is_null());
        EXPECT_TRUE(f.servers_error.is_null());
        EXPECT_FALSE(bridge.user_loaded());
        // The hardware id is the same in every case, so it does not come from the settings file.
        EXPECT_EQ(bridge.hwid, "0A1B2C3D4E5F");
    }
}

// The two bridges differ only in make's second argument, and auto_connect follows it.
TEST_F(BridgeTest, AutoConnectIsDueOnlyForAMinimizedStart) {
    EXPECT_FALSE(make("TOK", false).auto_connect());
    EXPECT_TRUE(make("TOK", true).auto_connect());
}

// Only an argument equal to "--minimized", at any position, counts. A suffix, a trailing space or
// another letter case does not.
TEST_F(BridgeTest, HiddenStartOnlyForTheWholeArgument) {
    struct Case {
        std::vector<std::string> args;
        bool minimized;
    };
    const Case cases[] = {
        {{}, false},
        {{"--minimized"}, true},
        {{"--smoke", "--minimized", "x"}, true},
        {{"--minimized=1"}, false},
        {{"--minimized "}, false},
        {{"--Minimized"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json::dump(Json(c.args)));
        EXPECT_EQ(system_deps(c.args).minimized, c.minimized);
    }
}

// The launcher's reason reaches the log as one bounded line, and the page a note of its own.
TEST_F(BridgeTest, ALogonStartWithoutRightsSaysSo) {
    // When the start had its rights, the record lacks the rights_note key altogether rather than
    // holding null.
    EXPECT_FALSE(make()._state().contains("rights_note"));
    // The fixture flag takes effect on the next make(), which is why a second bridge is built.
    without_rights_ = true;
    EXPECT_EQ(make()._state()["rights_note"], kNoRightsNote);

    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> reason;
    };
    // An unset variable gives no reason and an empty one an empty reason. Each control character,
    // DEL included, becomes one space ("a\nb\tc\x7f" gives "a b c "), and 1000 characters are cut
    // to 300.
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"Not authorized.", "Not authorized."},          {"", ""},
        {"a\nb\tc\x7f", "a b c "},    {std::string(1000, 'x'), std::string(300, 'x')},
    };
    // A long reason in Cyrillic is cut before a letter that would not fit whole.
    std::string letters = "x";
    for (int i = 0; i < 200; ++i) {
        letters += "я";
    }
    // The text is one byte of x and 200 two-byte letters, 401 bytes in all. A cut at 300 bytes
    // would split the letter at bytes 299 and 300, so the reason stops at 299 bytes: x plus 149
    // letters.
    const Case cyrillic = {letters, letters.substr(0, 299)};
    // The braced list copies the table's rows and adds the Cyrillic case, so all six run through
    // one loop.
    for (const Case& c : {cases[0], cases[1], cases[2], cases[3], cases[4], cyrillic}) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // Sets the launcher's variable to the case's value, or leaves it absent for nullopt,
        // before no_rights_reason reads it.
        orvantix::testing::ScopedEnv env(platform::kNoRightsEnv, c.value);
        EXPECT_EQ(no_rights_reason(), c.reason);
    }
    orvantix::testing::ScopedEnv env(platform::kNoRightsEnv, "Not authorized.");
    // A reason in the variable is what system_deps turns into a start without rights.
    EXPECT_TRUE(system_deps({}).started_without_rights);
}

// Building the bridge hands the supervisor a heartbeat and callbacks. The heartbeat then posts
// once, with connected set to the flag it was given.
TEST_F(BridgeTest, SupervisorGetsTheHeartbeatAndCallbacksOfThisBridge) {
    make();
    ASSERT_TRUE(heartbeat_ && callbacks_.prepare && callbacks_.on_success);
    service_.route("POST", "/api/vpn/heartbeat", Reply(200, R"({"ok": true})"));
    EXPECT_TRUE(heartbeat_(true));
    ASSERT_EQ(count_requests("/api/vpn/heartbeat"), 1u);
    EXPECT_EQ(json::parse(service_.requests().back().body)["connected"], true);
}

// The record's key order is fixed: 23 keys at first, 26 once an attempt was made, 27 with the
// rights note.
TEST_F(BridgeTest, StateRecordKeysInOrder) {
    JsApi& bridge = make();
    const std::vector<std::string> before = {"ok",
                                             "authenticated",
                                             "user",
                                             "phase",
                                             "connected",
                                             "desired",
                                             "ms",
                                             "active_server",
                                             "detail",
                                             "retry_in",
                                             "quality",
                                             "typical_ms",
                                             "peak_ms",
                                             "quality_samples",
                                             "probe",
                                             "is_admin",
                                             "servers",
                                             "servers_error",
                                             "selected",
                                             "regions",
                                             "selected_region",
                                             "selection_mode",
                                             "bypass_ru"};
    EXPECT_EQ(keys_of(bridge._state()), before);

    supervisor_->set_attempted();
    std::vector<std::string> after = before;
    // Index 10 is quality, so the three attempt keys sit between retry_in and quality.
    after.insert(after.begin() + 10, {"region", "candidate", "candidates"});
    EXPECT_EQ(keys_of(bridge._state()), after);

    // After a logon start without rights, its note follows is_admin.
    without_rights_ = true;
    std::vector<std::string> noted = after;
    // rights_note goes right after is_admin, wherever that key lies.
    noted.insert(std::find(noted.begin(), noted.end(), "is_admin") + 1, "rights_note");
    // A new bridge is made because the flag is read when it is built. The attempt mark on the
    // shared supervisor still shows, so its three keys stay.
    EXPECT_EQ(keys_of(make()._state()), noted);
}

// With no token the record says not authenticated, while the saved settings and the changed fields
// show through as they are.
TEST_F(BridgeTest, StateRecordValues) {
    save_settings({{"bypass_ru", false}, {"selection_mode", "manual"}, {"selected_region", "BY"}});
    admin_ = false;
    JsApi& bridge = make(std::nullopt);
    bridge.change_fields([](JsApi::Fields& f) {
        f.user = Json{{"email", "a@b.ru"}};
        f.selected = 4;
        f.servers_error = "Нет сети";
    });
    const Json s = bridge._state();
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["authenticated"], false);
    EXPECT_EQ(s["user"], (Json{{"email", "a@b.ru"}}));
    EXPECT_EQ(s["phase"], "disconnected");
    EXPECT_EQ(s["is_admin"], false);
    // No list was loaded, so both servers and regions are empty arrays, not null.
    EXPECT_EQ(s["servers"], Json::array());
    EXPECT_EQ(s["regions"], Json::array());
    EXPECT_EQ(s["servers_error"], "Нет сети");
    EXPECT_EQ(s["selected"], 4);  // whatever the field holds, even with no list
    EXPECT_EQ(s["selected_region"], "BY");
    EXPECT_EQ(s["selection_mode"], "manual");
    EXPECT_EQ(s["bypass_ru"], false);

    // Only the token differs here, and a bridge made with one reports authenticated.
    EXPECT_EQ(make("T2")._state()["authenticated"], true);
}

// _state uses the stored user when given nothing or null. Any other value, even an empty object,
// takes its place.
TEST_F(BridgeTest, StateUserIsTheArgumentUnlessNull) {
    JsApi& bridge = make();
    bridge.change_fields([](JsApi::Fields& f) { f.user = Json{{"id", 1}}; });
    EXPECT_EQ(bridge._state()["user"], (Json{{"id", 1}}));
    EXPECT_EQ(bridge._state(nullptr)["user"], (Json{{"id", 1}}));
    EXPECT_EQ(bridge._state(Json::object())["user"], Json::object());
    EXPECT_EQ(bridge._state(Json{{"id", 2}})["user"], (Json{{"id", 2}}));
}

// _err puts ok false and the message first, then any extra members in the order given. The text
// comparison makes that order part of the result.
TEST(BridgeFailure, FailureResultShape) {
    EXPECT_EQ(JsApi::_err("Неверный сервер").dump(), R"({"ok":false,"error":"Неверный сервер"})");
    EXPECT_EQ(JsApi::_err("Нужны права администратора", {{"need_admin", true}}).dump(),
              R"({"ok":false,"error":"Нужны права администратора","need_admin":true})");
}

}  // namespace
}  // namespace orvantix::client_app::test
