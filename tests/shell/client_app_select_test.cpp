// Choosing a region, the selection mode, a server and the bypass switch: what each saves, what
// it refuses without a trace, and when it hands the supervisor a new request.
#include <optional>

#include "base/errors.h"
#include "selection_fixture.h"
#include "supervision/connection_manager.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;

// kNoServer is the answer for an index that cannot be read as a whole number. kServerGone is the
// answer for a number outside the list.
const char* const kNoServer = "Неверный сервер";
const char* const kServerGone = "Сервер больше не доступен. Обновите список.";

// Ten servers: Germany at 4, 7 and 9, France elsewhere.
std::vector<vless::VlessServer> ten() {
    std::vector<std::string> links;
    for (int i = 0; i < 10; ++i) {
        const bool de = i == 4 || i == 7 || i == 9;
        // Each address embeds its index, such as de4.example or fr1.example, and later tests match
        // on these addresses.
        links.push_back(
            link((de ? "de" : "fr") + std::to_string(i) + ".example", de ? "Germany" : "France"));
    }
    return records(links);
}

class SelectionTest : public BridgeTest {
  protected:
    // The bridge over `servers`, in manual mode on the server at 1, settings as in kSaved.
    JsApi& bridge_over(std::vector<vless::VlessServer> servers) {
        // Writing kSaved first lets a test detect any change to the file by comparing its whole
        // text.
        api_client::test::write_file(settings_file(), kSaved);
        JsApi& bridge = make();
        put_list(bridge, std::move(servers), 1);
        return bridge;
    }
    std::string settings_text() const {
        return api_client::test::read_file(settings_file()).value_or("<none>");
    }

    // The saved region is FR, which matches server 1, fr1.example, where bridge_over puts the
    // bridge.
    static constexpr const char* kSaved =
        R"({"bypass_ru": true, "selection_mode": "manual", "selected_region": "FR"})";
};

TEST_F(SelectionTest, ServerPositionConversion) {
    struct Case {
        Json index;
        std::optional<int> selected;  // none: refused
        const char* error;
    };
    // Accepted numbers are truncated toward zero, so 3.9 gives 3 and -0.9 gives 0. Booleans count
    // as 1 and 0, and digit text may carry spaces and a plus sign. Non-integer text, null, arrays
    // and objects give kNoServer. Numbers outside 0..9, including ones too large for any integer
    // type, give kServerGone.
    const Case cases[] = {
        {3, 3, nullptr},
        {"3", 3, nullptr},
        {" 3 ", 3, nullptr},
        {"+3", 3, nullptr},
        {3.9, 3, nullptr},
        {true, 1, nullptr},
        {false, 0, nullptr},
        {-0.9, 0, nullptr},
        {nullptr, std::nullopt, kNoServer},
        {"x", std::nullopt, kNoServer},
        {"2.5", std::nullopt, kNoServer},
        {"", std::nullopt, kNoServer},
        {Json::array(), std::nullopt, kNoServer},
        {Json::object(), std::nullopt, kNoServer},
        {-1, std::nullopt, kServerGone},
        {10, std::nullopt, kServerGone},  // the list's length
        {1e20, std::nullopt, kServerGone},
        {"99999999999999999999", std::nullopt, kServerGone},
        {Json(18446744073709551615ull), std::nullopt, kServerGone},
    };
    const auto servers = ten();
    for (const Case& c : cases) {
        SCOPED_TRACE(json::dump(c.index));
        // A fresh bridge is made for each case, so one case's selection cannot carry over into the
        // next.
        JsApi& bridge = bridge_over(servers);
        Json out = bridge.select_server(c.index);
        if (!c.selected) {
            // A refused index returns the error object and leaves the selection, the mode and the
            // file as kSaved set them.
            EXPECT_EQ(json::dump(out), json::dump(JsApi::_err(c.error)));
            EXPECT_EQ(bridge.fields().selected, 1);
            EXPECT_EQ(bridge.fields().selection_mode, "manual");
            EXPECT_EQ(settings_text(), kSaved);
            continue;
        }
        EXPECT_EQ(out, bridge._state());
        EXPECT_EQ(out["selected"], *c.selected);
        // Every accepted index here is a French server (0, 1 or 3), so selected_region stays FR
        // while the server's address and key are added.
        const auto& server = servers[static_cast<std::size_t>(*c.selected)];
        EXPECT_EQ(json::dump(saved_settings()),
                  json::dump(Json{{"bypass_ru", true},
                                  {"selection_mode", "manual"},
                                  {"selected_region", "FR"},
                                  {"selected_server", server.address},
                                  {"selected_server_id", connection_manager::server_key(server)}}));
    }
}

TEST_F(SelectionTest, KeysAreWrittenOneByOneInTheirOrder) {
    // A key new to the file goes last, so a fresh file shows the order of the writes.
    JsApi& bridge = make();
    put_list(bridge, ten());
    // Choosing de4 writes manual mode, then region DE, then the address and the key, in that
    // order.
    bridge.select_server(4);
    EXPECT_EQ(json::dump(saved_settings()),
              json::dump(Json{{"selection_mode", "manual"},
                              {"selected_region", "DE"},
                              {"selected_server", "de4.example"},
                              {"selected_server_id", connection_manager::server_key(ten()[4])}}));
    const JsApi::Fields f = bridge.fields();
    EXPECT_EQ(f.selected, 4);
    EXPECT_EQ(f.selected_region, "DE");

    std::filesystem::remove(settings_file());
    // select_region writes the region before the mode, the reverse of the order select_server
    // uses.
    bridge.select_region("FR");
    EXPECT_EQ(json::dump(saved_settings()),
              R"({"selected_region": "FR", "selection_mode": "auto"})");
    std::filesystem::remove(settings_file());
    bridge.set_selection_mode("manual");
    EXPECT_EQ(json::dump(saved_settings()), R"({"selection_mode": "manual"})");
    std::filesystem::remove(settings_file());
    // The bypass switch takes the truth of its argument: the non-empty text "no" turns it on and
    // an empty array turns it off. With no connection wanted, reconnecting is false.
    EXPECT_EQ(json::dump(bridge.set_bypass("no")),
              R"({"ok": true, "bypass_ru": true, "reconnecting": false})");
    EXPECT_EQ(json::dump(saved_settings()), R"({"bypass_ru": true})");
    EXPECT_EQ(json::dump(bridge.set_bypass(Json::array())),
              R"({"ok": true, "bypass_ru": false, "reconnecting": false})");
    EXPECT_EQ(bridge.fields().bypass_ru, false);
}

TEST_F(SelectionTest, RegionChoiceTakesItsFirstServerAndAutomaticMode) {
    JsApi& bridge = bridge_over(ten());
    // Germany's first server sits at index 4, so choosing DE selects 4 and switches to automatic
    // mode.
    Json out = bridge.select_region("DE");
    EXPECT_EQ(out, bridge._state());
    EXPECT_EQ(out["selected"], 4);
    EXPECT_EQ(out["selected_region"], "DE");
    EXPECT_EQ(out["selection_mode"], "auto");
    EXPECT_EQ(saved_settings()["selection_mode"], "auto");
    EXPECT_EQ(saved_settings()["selected_region"], "DE");

    // Manual mode keeps the region and the server; automatic mode needs a listed region.
    EXPECT_EQ(bridge.set_selection_mode("manual")["selection_mode"], "manual");
    EXPECT_EQ(bridge.fields().selected, 4);
    EXPECT_EQ(bridge.fields().selected_region, "DE");
    // Automatic mode is accepted here because DE still has servers in the list.
    EXPECT_EQ(bridge.set_selection_mode("auto")["selection_mode"], "auto");
}

TEST_F(SelectionTest, RefusalsLeaveFieldsAndFileAsTheyWere) {
    struct Case {
        const char* name;
        bool list;
        std::function<Json(JsApi&)> call;
        const char* error;
    };
    const char* const region_gone = "Регион больше не доступен. Обновите список.";
    const char* const bad_mode = "Неверный режим выбора";
    const char* const region_missing =
        "Выбранный регион временно отсутствует. Выберите другой регион.";
    const Case cases[] = {
        {"unknown region", true, [](JsApi& b) { return b.select_region("ZZ"); }, region_gone},
        {"region not a text", true, [](JsApi& b) { return b.select_region(Json{"DE"}); },
         region_gone},
        {"region of an empty list", false, [](JsApi& b) { return b.select_region("DE"); },
         region_gone},
        {"mode in capitals", true, [](JsApi& b) { return b.set_selection_mode("Auto"); }, bad_mode},
        {"empty mode", true, [](JsApi& b) { return b.set_selection_mode(""); }, bad_mode},
        {"null mode", true, [](JsApi& b) { return b.set_selection_mode(nullptr); }, bad_mode},
        {"number mode", true, [](JsApi& b) { return b.set_selection_mode(1); }, bad_mode},
        {"automatic without the region", true,
         [](JsApi& b) {
             // ZZ has no server in the list, so switching to automatic mode is refused as a
             // missing region.
             b.change_fields([](JsApi::Fields& f) { f.selected_region = "ZZ"; });
             return b.set_selection_mode("auto");
         },
         region_missing},
        {"automatic with an empty list", false,
         [](JsApi& b) { return b.set_selection_mode("auto"); }, region_missing},
        {"server of an empty list", false, [](JsApi& b) { return b.select_server(0); },
         kServerGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh supervisor that wants a connection, so any request handed over
        // would show up in connects().
        supervisor_ = std::make_shared<FakeSupervisor>();
        supervisor_->set_desired(true);
        JsApi& bridge = bridge_over(c.list ? ten() : std::vector<vless::VlessServer>{});
        // ZZ is set only in memory, after the file was written, so the file must still read
        // exactly as kSaved.
        bridge.change_fields([](JsApi::Fields& f) { f.selected_region = "ZZ"; });
        const auto before = bridge.fields();
        EXPECT_EQ(json::dump(c.call(bridge)), json::dump(JsApi::_err(c.error)));
        const auto after = bridge.fields();
        EXPECT_EQ(after.selected, before.selected);
        EXPECT_EQ(after.selection_mode, before.selection_mode);
        EXPECT_EQ(after.selected_region, before.selected_region);
        EXPECT_EQ(after.bypass_ru, before.bypass_ru);
        EXPECT_EQ(settings_text(), kSaved);
        EXPECT_TRUE(supervisor_->connects().empty());
    }
}

TEST_F(SelectionTest, WantedConnectionFollowsEveryChoice) {
    struct Case {
        const char* name;
        std::function<Json(JsApi&)> call;
        // The request handed over while a connection is wanted and the list is full.
        std::string server;
        std::vector<std::string> candidates;
        std::string region;
        bool bypass;
        // With an empty list: whether the call succeeds (nothing is handed over either way).
        bool ok_when_empty;
    };
    // Choosing a region hands over its first server with all three DE servers as candidates and
    // the region DE. Choosing server 7, switching to manual mode or turning bypass off each hand
    // over one server with no candidates and no region. Manual mode and bypass keep the current
    // fr1, and turning bypass off sends bypass false.
    const Case cases[] = {
        {"region",
         [](JsApi& b) { return b.select_region("DE"); },
         "de4.example",
         {"de4.example", "de7.example", "de9.example"},
         "DE",
         true,
         false},
        {"server", [](JsApi& b) { return b.select_server(7); }, "de7.example", {}, "", true, false},
        {"manual mode",
         [](JsApi& b) { return b.set_selection_mode("manual"); },
         "fr1.example",
         {},
         "",
         true,
         true},
        {"bypass off",
         [](JsApi& b) { return b.set_bypass(false); },
         "fr1.example",
         {},
         "",
         false,
         true},
    };
    for (const Case& c : cases) {
        for (const bool full : {false, true}) {
            for (const bool desired : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (full ? ", full list" : ", empty list") +
                             (desired ? ", wanted" : ", not wanted"));
                supervisor_ = std::make_shared<FakeSupervisor>();
                supervisor_->set_desired(desired);
                JsApi& bridge = bridge_over(full ? ten() : std::vector<vless::VlessServer>{});
                Json out = c.call(bridge);
                // With an empty list, only the mode and bypass changes succeed, because choosing a
                // region or a server needs a listed server.
                EXPECT_EQ(out["ok"], full || c.ok_when_empty);
                // Only some operations report reconnecting, and where they do it must follow
                // whether a connection is wanted.
                if (out.contains("reconnecting")) {
                    EXPECT_EQ(out["reconnecting"], desired);
                }
                const auto calls = supervisor_->connects();
                // A request is handed over only when a connection is wanted and the list has
                // servers.
                if (!full || !desired) {
                    EXPECT_TRUE(calls.empty());
                    continue;
                }
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].server.address, c.server);
                EXPECT_EQ(addresses(calls[0].candidates), c.candidates);
                EXPECT_EQ(calls[0].region, c.region);
                EXPECT_EQ(calls[0].bypass, c.bypass);
            }
        }
    }
}

TEST_F(SelectionTest, SameChoiceAgainReplacesTheRequest) {
    supervisor_->set_desired(true);
    JsApi& bridge = bridge_over(ten());
    bridge.select_server(2);
    bridge.select_server(2);
    bridge.select_region("DE");
    bridge.select_region("DE");
    // Two identical server choices and two identical region choices hand over four requests, so a
    // repeated choice is never skipped.
    EXPECT_EQ(supervisor_->connects().size(), 4u);
}

TEST_F(SelectionTest, BypassSwitchKeepsItsSaveWhenTheRegionCannotBeHandedOver) {
    supervisor_->set_desired(true);
    JsApi& bridge = bridge_over(ten());
    // Automatic mode with a region absent from the list leaves no server to hand over when the
    // bypass changes.
    bridge.change_fields([](JsApi::Fields& f) {
        f.selection_mode = "auto";
        f.selected_region = "ZZ";
    });
    // The new bypass value is already stored, in memory and in the file, when the hand-over
    // throws, so both stay changed after the throw.
    EXPECT_THROW(bridge.set_bypass(false), InvalidValueError);
    EXPECT_EQ(bridge.fields().bypass_ru, false);
    EXPECT_EQ(saved_settings()["bypass_ru"], false);
    EXPECT_TRUE(supervisor_->connects().empty());
}

}  // namespace
}  // namespace orvantix::client_app::test
