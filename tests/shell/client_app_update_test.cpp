// The update check, plans and payments, and which of the service's addresses reach the browser.
#include <vector>

#include "bridge_fixture.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;

TEST(VersionLt, ComparesNumericParts) {
    struct Case {
        Json a;
        Json b;
        bool lower;
    };
    // A whole version is zeroed by one bad part, so "v1.3.6" is below "0.0.1". Twenty-digit parts
    // still order correctly, and a JSON number such as 2 or 1.4 is read as a version while true is
    // not above 1.3.6.
    const Case cases[] = {
        {"1.3.6", "1.3.10", true},
        {"1.3.10", "1.3.6", false},
        {"1.3.6", "1.4", true},
        {"1.3.6", "1.3.6", false},
        {"1.3.6", "1.3.6.0", false},
        {"1.3.6.0", "1.3.6", false},
        {"1.3.6", "1..4", true},
        {"1.5", ".1.4.", false},
        {"1.3.6", ".1.4.", true},
        {"1.3.6", "1.3.6-beta", false},  // a part that is no number: all zeros
        {"1.3.6-beta", "1.3.6", true},
        {"v1.3.6", "0.0.1", true},
        {"1.3.6", " 1.3.7 ", true},
        {"1.3.6", "1. 3 .7", true},
        {"1.3.6", "+1.3.7", true},
        {"1.3.6", "1.-3.7", false},
        {"-1", "0", true},
        {"-0", "0", false},
        {"", "0.0.1", true},
        {"", "", false},
        {"1.3.6", nullptr, false},
        {"1.3.6", "1.3.0007", true},
        {"1.3.6", "1.3. ", false},  // a blank part is no number
        {"1.3.6", "1.3.6_1", false},
        {"1.3.6", "99999999999999999999", true},
        {"99999999999999999999", "100000000000000000000", true},
        {"1.3.6", 2, true},
        {"1.3.6", 1.4, true},
        {"1.3.6", true, false},
    };
    // Failures show both values as JSON, since a and b may be numbers, null or booleans.
    for (const Case& c : cases)
        EXPECT_EQ(version_lt(c.a, c.b), c.lower) << c.a.dump() << " < " << c.b.dump();
}

// Adds helpers for routing the version record and for building expected addresses on the test
// service.
class UpdateTest : public BridgeTest {
  protected:
    // Serves the given desktop member beside a mobile one, so the bridge must pick desktop out of
    // the record.
    void version_answer(const Json& desktop) {
        service_.route(
            "GET", "/api/vpn/version",
            Reply(200, Json{{"desktop", desktop}, {"mobile", {{"version", "9"}}}}.dump()));
    }
    std::string base() const { return service_.base_url(); }
};

// Only a value starting with a slash is joined to the service address, "//cdn.example/c.deb"
// included, which stays a path on the service. Other text passes through, null, 0 and false give
// "", and 5 gives "5".
TEST_F(UpdateTest, FullUrlJoinsOnlyPathsToTheServiceAddress) {
    const JsApi& bridge = make();
    struct Case {
        Json url;
        std::string full;
    };
    const Case cases[] = {
        {"/download/c.deb", base() + "/download/c.deb"},
        {"//cdn.example/c.deb", base() + "//cdn.example/c.deb"},
        {"download/c.deb", "download/c.deb"},
        {"https://get.example/c.deb", "https://get.example/c.deb"},
        {"", ""},
        {nullptr, ""},
        {0, ""},
        {false, ""},
        {5, "5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bridge._full_url(c.url), c.full) << c.url.dump();
}

// Each row gives the whole answer. update_available needs a latest above current (1.3.10 over
// 1.3.6), and force needs a min_version above current even with no version. "1.4-beta" counts as
// zero and offers nothing, and a relative url is joined to the service address.
TEST_F(UpdateTest, CheckUpdate) {
    // The answer whenever the service cannot be used: no current, latest or url members, so the
    // page sees no update and nothing forced.
    const std::string none = R"({"ok": true, "update_available": false, "force": false})";
    struct Case {
        const char* name;
        Reply reply;
        std::string result;  // the whole answer, as text
    };
    // Wraps a desktop member in a successful reply, leaving out the mobile one.
    const auto record = [](const Json& desktop) {
        return Reply(200, Json{{"desktop", desktop}}.dump());
    };
    const std::string url = base() + "/dl/c.deb";
    const Case cases[] = {
        {"empty record", record(Json::object()),
         R"({"ok": true, "current": "1.3.6", "latest": "", "force": false, "update_available": false, "url": ""})"},
        {"no desktop member", Reply(200, R"({"mobile": {"version": "9"}})"),
         R"({"ok": true, "current": "1.3.6", "latest": "", "force": false, "update_available": false, "url": ""})"},
        {"newer version", record({{"version", "1.3.10"}, {"url", "/dl/c.deb"}}),
         R"({"ok": true, "current": "1.3.6", "latest": "1.3.10", "force": false, "update_available": true, "url": ")" +
             url + R"("})"},
        {"minimum is this version", record({{"version", "1.3.6"}, {"min_version", "1.3.6"}}),
         R"({"ok": true, "current": "1.3.6", "latest": "1.3.6", "force": false, "update_available": false, "url": ""})"},
        {"minimum above, no version",
         record({{"min_version", "1.4"}, {"url", "https://get.example/c"}}),
         R"({"ok": true, "current": "1.3.6", "latest": "", "force": true, "update_available": false, "url": "https://get.example/c"})"},
        {"version that is no number", record({{"version", "1.4-beta"}}),
         R"({"ok": true, "current": "1.3.6", "latest": "1.4-beta", "force": false, "update_available": false, "url": ""})"},
        {"version as a number", record({{"version", 1.4}, {"min_version", nullptr}}),
         R"({"ok": true, "current": "1.3.6", "latest": "1.4", "force": false, "update_available": true, "url": ""})"},
        {"update required", Reply(426, R"({"update_required": true})"), none},
        {"server error", Reply(500, "{}"), none},
        {"not an object", Reply(200, "[]"), none},
    };
    JsApi& bridge = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.route("GET", "/api/vpn/version", c.reply);
        // The expected text is parsed and dumped again, so spacing in the literals is ignored but
        // member order still counts.
        EXPECT_EQ(json::dump(bridge.check_update()), json::dump(json::parse(c.result)));
    }
    // Checking for an update never opens the browser, whatever the answer.
    EXPECT_TRUE(opened_.empty());

    // A record that is no object cannot be read: the page's call fails.
    version_answer("1.4");
    EXPECT_THROW(bridge.check_update(), TypeError);
    // open_update reads the same record and fails the same way.
    EXPECT_THROW(bridge.open_update(), TypeError);

    // Unreachable: nothing blocks the user.
    testing::RefusedPort refused;
    // Points at a port that refuses connections. make() is called again so the new address is
    // used.
    base_url_ = "http://127.0.0.1:" + std::to_string(refused.port());
    EXPECT_EQ(json::dump(make().check_update()), json::dump(json::parse(none)));
}

// The url is served in the version record. open_update answers ok either way and hands the address
// to the browser only for https with a host.
TEST_F(UpdateTest, OnlyHttpsAddressesWithAHostReachTheBrowser) {
    struct Case {
        const char* name;
        Json url;
        bool opened;
    };
    const Case cases[] = {
        {"https", "https://get.example/c.deb?v=1.3.10", true},
        {"http", "http://get.example/c.deb", false},
        {"local file", "file:///home/u/.bashrc", false},
        {"relative", "download/c.deb", false},
        {"bare path", "/home/u/c.deb", false},  // joined to the plain-http test service
        {"other handler", "steam://run/1", false},
        {"no host", "https:///c.deb", false},
        {"missing", nullptr, false},
    };
    JsApi& bridge = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened_.clear();
        // A null case serves a record with no url member at all.
        version_answer(c.url.is_null() ? Json::object() : Json{{"url", c.url}});
        const Json out = bridge.open_update();
        EXPECT_EQ(out.dump(), (Json{{"ok", true}, {"opened", c.opened}}).dump());
        // The browser gets the address exactly as given, query included.
        EXPECT_EQ(opened_, c.opened ? std::vector<std::string>{c.url.get<std::string>()}
                                    : std::vector<std::string>{});
    }

    // A browser that does not come up changes nothing in the answer.
    open_answer_ = false;
    version_answer({{"url", "https://get.example/c.deb"}});
    // opened reports the hand-off to the browser, not whether the browser started.
    EXPECT_EQ(bridge.open_update()["opened"], true);

    // A failed version request comes back with ok false and the service's own error text.
    service_.route("GET", "/api/vpn/version", Reply(503, R"({"error": "Профилактика"})"));
    EXPECT_EQ(bridge.open_update().dump(), (Json{{"ok", false}, {"error", "Профилактика"}}).dump());
}

// Plans are passed through unchanged, and a server error becomes a message carrying its status
// code.
TEST_F(UpdateTest, Plans) {
    JsApi& bridge = make();
    const Json plans = Json::array({{{"id", "m1"}, {"days", 30}}, {{"id", "y1"}, {"days", 365}}});
    service_.route("GET", "/api/payments/plans", Reply(200, Json{{"plans", plans}}.dump()));
    EXPECT_EQ(bridge.get_plans().dump(), (Json{{"ok", true}, {"plans", plans}}).dump());

    service_.route("GET", "/api/payments/plans", Reply(500, "{}"));
    EXPECT_EQ(bridge.get_plans().dump(),
              (Json{{"ok", false}, {"error", "Ошибка сервера (500)"}}).dump());
}

// Only an https confirmation_url is opened, and here a path is not joined to the service, unlike
// the update url. payment_id is copied as is, number or text, and is null when absent.
TEST_F(UpdateTest, BuyOpensThePaymentPageAsGiven) {
    struct Case {
        const char* name;
        std::string answer;
        bool opened;
        Json payment_id;
    };
    const Case cases[] = {
        {"payment page", R"({"confirmation_url": "https://pay.example/c?id=7", "payment_id": 7})",
         true, 7},
        {"path, not joined", R"({"confirmation_url": "/pay/7", "payment_id": "7"})", false, "7"},
        {"http page", R"({"confirmation_url": "http://pay.example/c", "payment_id": 7})", false, 7},
        {"no page", R"({"payment_id": 8})", false, 8},
        {"page that is no text", R"({"confirmation_url": 5})", false, nullptr},
        {"empty answer", "{}", false, nullptr},
    };
    JsApi& bridge = make();
    const Json plan = {{"id", "m1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened_.clear();
        service_.route("POST", "/api/payments/create", Reply(200, c.answer));
        const Json out = bridge.buy(plan);
        EXPECT_EQ(out.dump(),
                  (Json{{"ok", true}, {"opened", c.opened}, {"payment_id", c.payment_id}}).dump());
        EXPECT_EQ(opened_.size(), c.opened ? 1u : 0u);
        if (c.opened) {
            // The opened page keeps its query, so the payment id in it reaches the browser.
            EXPECT_EQ(opened_[0], "https://pay.example/c?id=7");
        }
    }
    // The plan goes to the service as the page named it, with the token.
    const auto requests = service_.requests();
    // The plan object goes under a plan member unchanged.
    EXPECT_EQ(json::parse(requests.back().body), (Json{{"plan", plan}}));
    // make() with no argument gives the bridge the token TOK, sent as a bearer header.
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer TOK");

    service_.route("POST", "/api/payments/create", Reply(401, "{}"));
    // A plan may also be plain text. A 401 turns into the sign-in message without any extra
    // member.
    EXPECT_EQ(bridge.buy("m1").dump(), (Json{{"ok", false}, {"error", "Требуется вход"}}).dump());
}

// Identifiers are integers or their text: spaces around them are trimmed and leading zeros
// dropped. "099999999999999999999" reaches the status path of 99999999999999999999, a value beyond
// 64 bits kept whole. A status the service lacks comes back as a 404 error with its code, and a
// missing subscription becomes null.
TEST_F(UpdateTest, CheckPayment) {
    JsApi& bridge = make();
    service_.route(
        "GET", "/api/payments/42/status",
        Reply(200, R"({"payment": {"status": "succeeded"}, "subscription": {"days": 30}})"));
    service_.route("GET", "/api/payments/43/status",
                   Reply(200, R"({"payment": {"status": "pending"}})"));
    service_.route("GET", "/api/payments/99999999999999999999/status",
                   Reply(200, R"({"payment": {"status": "pending"}})"));
    struct Case {
        Json id;
        std::string result;
        bool asked;  // an identifier that is no integer never reaches the service
    };
    const Case cases[] = {
        {42, R"({"ok": true, "payment": {"status": "succeeded"}, "subscription": {"days": 30}})",
         true},
        {" 42 ",
         R"({"ok": true, "payment": {"status": "succeeded"}, "subscription": {"days": 30}})", true},
        {43, R"({"ok": true, "payment": {"status": "pending"}, "subscription": null})", true},
        {44, R"j({"ok": false, "error": "Ошибка сервера (404)"})j", true},
        {"099999999999999999999",
         R"({"ok": true, "payment": {"status": "pending"}, "subscription": null})", true},
        {"abc", R"({"ok": false, "error": "Неверный номер платежа"})", false},
        {nullptr, R"({"ok": false, "error": "Неверный номер платежа"})", false},
        {Json::array(), R"({"ok": false, "error": "Неверный номер платежа"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.dump());
        // Counting requests around the call shows whether the identifier reached the service.
        const std::size_t before = service_.request_count();
        EXPECT_EQ(json::dump(bridge.check_payment(c.id)), json::dump(json::parse(c.result)));
        EXPECT_EQ(service_.request_count() - before, c.asked ? 1u : 0u);
    }
}

// Only a service out of reach is marked for asking again: the page shows every refusal at once.
TEST_F(UpdateTest, CheckPaymentMarksOnlyAnUnreachableServiceAsWorthAskingAgain) {
    testing::RefusedPort refused;
    testing::DroppingListener dropping;
    // A refused connection and a listener that drops the connection both count as out of reach.
    for (const int port : {refused.port(), dropping.port()}) {
        SCOPED_TRACE(port);
        // base_url_ is read when the bridge is made, so each port gets a fresh bridge.
        base_url_ = "http://127.0.0.1:" + std::to_string(port);
        JsApi& bridge = make();
        EXPECT_EQ(json::dump(bridge.check_payment(42)),
                  json::dump(Json{{"ok", false},
                                  {"error", "Проверьте подключение к интернету"},
                                  {"unreachable", true}}));
    }
    // Back to the test service, where a reply cut off midway is also out of reach but a 401 has no
    // unreachable member.
    base_url_.reset();
    JsApi& bridge = make();
    service_.route("GET", "/api/payments/42/status", Reply::cut_off());
    EXPECT_EQ(bridge.check_payment(42)["unreachable"], true);
    service_.route("GET", "/api/payments/42/status", Reply(401, "{}"));
    EXPECT_EQ(json::dump(bridge.check_payment(42)),
              json::dump(Json{{"ok", false}, {"error", "Требуется вход"}}));
}

}  // namespace
}  // namespace orvantix::client_app::test
