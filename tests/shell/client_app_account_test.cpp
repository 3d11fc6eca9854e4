// Signing in, registering and signing out over the stand-in service.
#include <vector>

#include "bridge_fixture.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;

// Two links, so a successful list load shows up as two servers.
const std::vector<std::string> kLinks = {link("de1.example", "Germany"),
                                         link("fr1.example", "France")};

// The user object of this answer, which the bridge is expected to keep as is.
constexpr const char* kSignedIn = R"({"token": "NEW", "user": {"email": "a@b.ru", "days": 3}})";
const Json kUser = {{"email", "a@b.ru"}, {"days", 3}};

using SignIn = Json (JsApi::*)(const Json&, const Json&);

// Pairs each sign-in call with its endpoint, so every test runs once for login and once for
// registration.
struct Operation {
    const char* name;
    const char* path;
    SignIn call;
};
const Operation kOperations[] = {
    {"login", "/api/auth/login", &JsApi::login},
    {"register", "/api/auth/register", &JsApi::register_account},
};

class AccountTest : public BridgeTest {
  protected:
    // The body of the last request to `path`.
    Json last_body(const std::string& path) const {
        // The last matching request wins; the body stays null when none was sent.
        Json body;
        for (const auto& r : service_.requests())
            if (r.path == path)
                body = json::parse(r.body);
        return body;
    }
};

TEST_F(AccountTest, SignInSendsTheCredentialsAndDeviceAndRemembersTheAccount) {
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        // make() only writes the token file when given one, so the file left by the previous round
        // is removed to start signed out.
        std::filesystem::remove(data_.path() / "session.token");
        serve_links(kLinks);
        service_.route("POST", op.path, Reply(200, kSignedIn));
        JsApi& bridge = make(std::nullopt);
        // Counted after make() so only loads caused by the sign-in are measured.
        const std::size_t loads = count_requests("/api/vpn/config");

        // The address loses its surrounding spaces, tab and newline, while the password is sent
        // exactly as given. The client kind and the hwid from the dependencies are added to the
        // body.
        const Json s = (bridge.*op.call)(" \t a@b.ru\n", "  pass word ");
        EXPECT_EQ(last_body(op.path), (Json{{"email", "a@b.ru"},
                                            {"password", "  pass word "},
                                            {"client", "desktop"},
                                            {"hwid", "0A1B2C3D4E5F"}}));
        EXPECT_EQ(s["ok"], true);
        EXPECT_EQ(s["authenticated"], true);
        EXPECT_EQ(s["user"], kUser);
        EXPECT_EQ(s, bridge._state(kUser));
        EXPECT_EQ(api_->token(), "NEW");
        EXPECT_TRUE(bridge.user_loaded());
        EXPECT_EQ(bridge.fields().user, kUser);

        // Sign-in loads the list; registration leaves it for the next refresh or sign-in.
        const bool is_login = std::string(op.name) == "login";
        // Login loads the two kLinks servers with one config request; registration sends none and
        // answers an empty list.
        EXPECT_EQ(s["servers"].size(), is_login ? 2u : 0u);
        EXPECT_EQ(count_requests("/api/vpn/config"), loads + (is_login ? 1 : 0));
        // The account is not asked for again by the next state read.
        const std::size_t me = count_requests("/api/auth/me");
        // user_loaded is already set by the sign-in, so get_state does not ask /api/auth/me again.
        bridge.get_state();
        EXPECT_EQ(count_requests("/api/auth/me"), me);
    }
}

TEST_F(AccountTest, CredentialValuesFromThePage) {
    struct Case {
        const char* name;
        Json email;
        Json password;
        Json sent_email;  // null: the call fails before anything is sent
        Json sent_password;
    };
    // Null, 0, false and empty containers are sent as empty strings, and a non-string password
    // goes out as its JSON value. A number, true or a list as the address throws TypeError.
    const Case cases[] = {
        {"both null", nullptr, nullptr, "", ""},
        {"unset values", 0, false, "", ""},
        {"empty containers", Json::array(), Json::object(), "", ""},
        {"password kept as given", "a@b.ru", 12345, "a@b.ru", 12345},
        {"number as address", 5, "p", nullptr, nullptr},
        {"true as address", true, "p", nullptr, nullptr},
        {"list as address", Json::array({"a@b.ru"}), "p", nullptr, nullptr},
    };
    service_.route("POST", "/api/auth/login", Reply(200, kSignedIn));
    service_.route("POST", "/api/auth/register", Reply(200, kSignedIn));
    // An empty list, so login's list load succeeds without affecting these checks.
    serve_links({});
    for (const Operation& op : kOperations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.name) + ": " + c.name);
            JsApi& bridge = make(std::nullopt);
            const std::size_t sent = count_requests(op.path);
            if (c.sent_email.is_null()) {
                EXPECT_THROW((bridge.*op.call)(c.email, c.password), TypeError);
                // The unchanged count shows the type check runs before any request is made.
                EXPECT_EQ(count_requests(op.path), sent);
                continue;
            }
            EXPECT_EQ((bridge.*op.call)(c.email, c.password)["ok"], true);
            const Json body = last_body(op.path);
            EXPECT_EQ(body["email"], c.sent_email);
            EXPECT_EQ(body["password"], c.sent_password);
        }
    }
}

TEST_F(AccountTest, FailedSignInAnswersTheServiceMessageAndChangesNothing) {
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: the service cannot be reached
        std::string error;
    };
    // A message in the service's error field is passed on; otherwise the bridge answers its own
    // text for a 401, a device limit, a status-numbered server error or no connection.
    const Case cases[] = {
        {"wrong password", Reply(401, R"({"error": "Неверный e-mail или пароль"})"),
         "Неверный e-mail или пароль"},
        {"refused without text", Reply(401, "{}"), "Требуется вход"},
        {"device limit", Reply(403, R"({"device_limit": true})"),
         "Достигнут лимит устройств для этого тарифа"},
        {"update required",
         Reply(426, R"({"update_required": true, "error": "Обновите приложение"})"),
         "Обновите приложение"},
        {"server error", Reply(500, "{}"), "Ошибка сервера (500)"},
        {"unreachable", std::nullopt, "Проверьте подключение к интернету"},
    };
    // A loopback port that nothing accepts on. Pointing base_url_ at it makes the client fail to
    // connect, so no request reaches service_.
    testing::RefusedPort refused;
    const ServerList list =
        std::make_shared<const std::vector<VlessServer>>(vless::parse_many(kLinks));
    const Json old_user = {{"email", "old@b.ru"}};
    for (const Operation& op : kOperations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.name) + ": " + c.name);
            if (c.reply) {
                base_url_.reset();
                service_.route("POST", op.path, *c.reply);
            } else {
                base_url_ = "http://127.0.0.1:" + std::to_string(refused.port());
            }
            JsApi& bridge = make("TOK");
            // Seeds a list and an older user so the test can see that a failed sign-in leaves both
            // in place.
            bridge.change_fields([&](JsApi::Fields& f) {
                f.servers = list;
                f.user = old_user;
            });
            const std::size_t all = service_.request_count();

            const Json out = (bridge.*op.call)("a@b.ru", "pw");
            EXPECT_EQ(out.dump(), (Json{{"ok", false}, {"error", c.error}}).dump());
            EXPECT_EQ(bridge.fields().user, old_user);
            EXPECT_EQ(bridge.servers(), list);
            EXPECT_FALSE(bridge.user_loaded());
            EXPECT_EQ(api_->token(), "TOK");
            // Only the sign-in itself reaches the service, with no list load or account read after
            // it, and nothing arrives when the port is refused.
            EXPECT_EQ(service_.request_count() - all, c.reply ? 1u : 0u);  // the sign-in alone
        }
    }
}

// A 500 on the list load does not undo the sign-in. The answer has an empty list with the error in
// servers_error, and that same text is sent once as an error report.
TEST_F(AccountTest, SignInWhoseListLoadFailsStillSucceeds) {
    service_.route("POST", "/api/auth/login", Reply(200, kSignedIn));
    service_.route("GET", "/api/vpn/config", Reply(500, "{}"));
    JsApi& bridge = make(std::nullopt);
    const Json s = bridge.login("a@b.ru", "pw");
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["user"], kUser);
    EXPECT_EQ(s["servers"], Json::array());
    EXPECT_EQ(s["servers_error"], "Ошибка сервера (500)");
    EXPECT_EQ(reports(), std::vector<std::string>{"Ошибка сервера (500)"});
}

TEST_F(AccountTest, SignOutIsLocalWhateverTheServiceSays) {
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: the service cannot be reached
    };
    const Case cases[] = {
        {"accepted", Reply(200, R"({"ok": true})")},
        {"token already refused", Reply(401, "{}")},
        {"server error", Reply(500, "{}")},
        {"unreachable", std::nullopt},
    };
    testing::RefusedPort refused;
    const ServerList list =
        std::make_shared<const std::vector<VlessServer>>(vless::parse_many(kLinks));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply) {
            base_url_.reset();
            service_.route("POST", "/api/auth/logout", *c.reply);
        } else {
            base_url_ = "http://127.0.0.1:" + std::to_string(refused.port());
        }
        // Saved before make() so the file's text can be compared after sign-out, byte for byte.
        save_settings({{"selection_mode", "manual"}, {"selected_region", "FR"}});
        JsApi& bridge = make("TOK");
        bridge.change_fields([&](JsApi::Fields& f) {
            f.servers = list;
            f.user = kUser;
            f.selected = 1;
            f.servers_error = "Ошибка";
        });
        bridge.get_state();  // the first state read is made: the account is not read again
        // Marked as wanted so the desired false in the answer shows the sign-out disconnected it.
        supervisor_->set_desired(true);
        const std::size_t logouts = count_requests("/api/auth/logout");
        const std::string settings = *api_client::test::read_file(settings_file());

        // The answer does not wait for the tunnel: the connection is already not wanted.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            const Json s = bridge.logout();
            EXPECT_EQ(s, bridge._state());
            EXPECT_EQ(s["authenticated"], false);
            EXPECT_EQ(s["user"], nullptr);
            EXPECT_EQ(s["servers"], Json::array());
            EXPECT_EQ(s["desired"], false);
            EXPECT_EQ(supervisor_->disconnects(), round);
        }
        EXPECT_FALSE(api_->has_token());
        EXPECT_FALSE(std::filesystem::exists(data_.path() / "session.token"));
        // The first sign-out request carried the token; the service's answer changed nothing.
        std::vector<testing::RecordedRequest> sent;
        for (const auto& r : service_.requests())
            if (r.path == "/api/auth/logout")
                sent.push_back(r);
        // With a reply, the first request recorded after the count carried the old token. When
        // unreachable, nothing reaches service_.
        if (c.reply) {
            ASSERT_GT(sent.size(), logouts);
            EXPECT_EQ(sent[logouts].header("Authorization"), "Bearer TOK");
        } else {
            EXPECT_EQ(sent.size(), logouts);
        }

        // The selection and the rest stay for the next sign-in on this device.
        const JsApi::Fields f = bridge.fields();
        EXPECT_EQ(f.selected, 1);
        EXPECT_EQ(f.selection_mode, "manual");
        EXPECT_EQ(f.selected_region, "FR");
        EXPECT_EQ(f.servers_error, "Ошибка");
        // The loaded flag also stays, so the next state read still does not fetch the account.
        EXPECT_TRUE(bridge.user_loaded());
        EXPECT_EQ(*api_client::test::read_file(settings_file()), settings);
        // A fresh supervisor for the next case. make() returns supervisor_ when it is called, so
        // the disconnect count starts again at one.
        supervisor_ = std::make_shared<FakeSupervisor>();
    }
}

}  // namespace
}  // namespace orvantix::client_app::test
