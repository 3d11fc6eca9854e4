// The page over the real bridge: what a person does with it, and texts of the service kept as
// text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include "page/page_fixture.h"
#include "support/refusal_capture.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;

constexpr const char* kSignedIn = R"({"token": "NEW", "user": {"email": "anna@example.com"}})";

// The id of the region the page lists as `label`.
std::string region_id(JsApi& bridge, const std::string& label) {
    const Json state = bridge._state();
    for (const Json& region : state["regions"])
        if (region["label"] == label)
            return region["id"].get<std::string>();
    ADD_FAILURE() << "no region " << label;
    return {};
}

void sign_in(Page& page, const std::string& email, const std::string& password) {
    page.eval("document.getElementById('auth-email').value = " + js::quote(email) + ";" +
              "document.getElementById('auth-password').value = " + js::quote(password) + ";");
    page.click("#auth-submit");
}

class PageFlowTest : public PageTest {
  protected:
    PageFlowTest() {
        service_.route("POST", "/api/auth/logout", Reply(200, R"({"ok": true})"));
        serve_links(kFourServers);
    }
};

TEST_F(PageFlowTest, SignInChooseARegionConnectWithoutRightsAndSignOut) {
    service_.route("POST", "/api/auth/login", Reply(200, kSignedIn));
    admin_ = false;
    without_rights_ = true;  // started at logon without the autostart grant
    JsApi& bridge = make(std::nullopt);
    run_page(bridge, [&](Page& page) {
        ASSERT_TRUE(page.wait_until(js::shown("#view-auth")));
        sign_in(page, "anna@example.com", "secret");

        // The regions of the list, Belarus chosen for a new account.
        ASSERT_TRUE(page.wait_until(js::count("#list .row") + " === 3"));
        EXPECT_EQ(page.text("#account-button"), "anna@example.com");
        EXPECT_EQ(page.text("#autostart-sub"), kNoRightsNote);
        // The note is a whole sentence: it wraps, and its switch stays inside the card.
        EXPECT_TRUE(
            page.eval("document.getElementById('autostart').getBoundingClientRect().right"
                      " <= document.querySelector('.card.settings')"
                      ".getBoundingClientRect().right"));
        EXPECT_EQ(page.text("#list .row.selected .row-title"), "Беларусь · test");
        EXPECT_EQ(page.text("#phase-text"), "Отключено");
        EXPECT_EQ(api_->token(), "NEW");
        page.snapshot("signed-in.png");

        page.click_row("Германия");
        ASSERT_TRUE(page.wait_until(js::shown("#list .row.selected") + " && " +
                                    "document.querySelector('#list .row.selected .row-title')"
                                    ".textContent === 'Германия'"));
        EXPECT_EQ(saved_settings()["selected_region"], region_id(bridge, "Германия"));
        EXPECT_NE(page.text("#target-text").get<std::string>().find("Германия"), std::string::npos);

        // Without rights nothing is handed to the supervisor: the page offers the restart.
        page.click("#power");
        ASSERT_TRUE(page.wait_until(js::shown("#modal-admin")));
        EXPECT_TRUE(supervisor_->connects().empty());
        EXPECT_EQ(page.text("#phase-text"), "Отключено");
        page.click("#modal-admin [data-close]");
        ASSERT_TRUE(page.wait_until("!" + js::shown("#modal-admin")));

        page.click("#account-button");
        ASSERT_TRUE(page.wait_until(js::shown("#modal-account")));
        page.click("#account-logout");
        ASSERT_TRUE(page.wait_until(js::shown("#view-auth") + " && !" + js::shown("#view-main")));
        EXPECT_FALSE(api_->has_token());
        EXPECT_EQ(count_requests("/api/auth/logout"), 1u);
        EXPECT_FALSE(page.eval(js::shown("#account-button")));
    });
}

// A logon start without rights connects by itself and cannot: the note under the autostart switch
// says why, and no dialog asks for rights over it; connecting by hand still offers the restart.
TEST_F(PageFlowTest, ALogonStartWithoutRightsLeavesTheReasonToTheNote) {
    admin_ = false;
    without_rights_ = true;
    JsApi& bridge = make("TOK", /*minimized=*/true);
    run_page(bridge, [&](Page& page) {
        ASSERT_TRUE(page.wait_until(js::count("#list .row") + " === 3"));
        // The automatic connect has answered, and the page has gone on to autostart's state.
        ASSERT_TRUE(eventually([&] {
            for (const auto& call : calls_->calls())
                if (call.name == "get_autostart")
                    return true;
            return false;
        }));
        ASSERT_TRUE(page.wait_until(js::quote(kNoRightsNote) +
                                    " === document.getElementById('autostart-sub').textContent"));
        EXPECT_EQ(calls_->count({"maybe_autoconnect"}), 1u);
        EXPECT_FALSE(page.eval(js::shown("#modal-admin")));
        EXPECT_TRUE(supervisor_->connects().empty());
        page.snapshot("logon-without-rights.png");

        page.click("#power");
        ASSERT_TRUE(page.wait_until(js::shown("#modal-admin")));
    });
}

// A FIFO in place of a file the client reads holds nothing up: the page answers as with an
// unreadable file (settings: defaults; token: signed out), the FIFO stays and the log names it.
TEST_F(PageFlowTest, AFifoInPlaceOfTheSettingsShowsTheListAsWithDefaults) {
    testing::RefusalCapture log;
    ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);
    JsApi& bridge = make();
    run_page(bridge, [&](Page& page) {
        ASSERT_TRUE(page.wait_until(js::count("#list .row") + " === 3", 20s));
        EXPECT_EQ(page.text("#account-button"), "u@x.ru");
    });
    struct stat st {};
    ASSERT_EQ(::lstat(settings_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    const auto told = log.take();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told[0].first, settings_file().string());
}

TEST_F(PageFlowTest, AFifoInPlaceOfTheTokenShowsTheSignIn) {
    testing::RefusalCapture log;
    const auto token = data_.path() / "session.token";
    ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
    JsApi& bridge = make(std::nullopt);
    run_page(bridge,
             [&](Page& page) { ASSERT_TRUE(page.wait_until(js::shown("#view-auth"), 20s)); });
    struct stat st {};
    ASSERT_EQ(::lstat(token.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    const auto told = log.take();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, token.string());
}

TEST_F(PageFlowTest, TextsOfTheServiceShowAsTextAndMakeNoElements) {
    const std::string refusal = "<b>Неверный</b> пароль<img src=x onerror=\"document.title='x'\">";
    const std::string email = "<img src=x onerror=\"document.title='x'\"><b>anna</b>@example.com";
    service_.route("POST", "/api/auth/login", Reply(401, Json{{"error", refusal}}.dump()));
    serve_links({link("de1.example", "Germany %3Cb%3EBerlin%3C%2Fb%3E%3Cimg%20src%3Dx%3E")});
    JsApi& bridge = make(std::nullopt);
    // No element of these kinds but the page's own.
    const std::string no_new_elements = js::count("img") + " === 0 && " + js::count("b") +
                                        " === 1 && " + js::count("script") + " === 1";
    run_page(bridge, [&](Page& page) {
        ASSERT_TRUE(page.wait_until(js::shown("#view-auth")));
        ASSERT_EQ(page.eval(no_new_elements), true);

        sign_in(page, "anna@example.com", "wrong");
        ASSERT_TRUE(page.wait_until(js::shown("#auth-error")));
        EXPECT_EQ(page.text("#auth-error"), refusal);
        EXPECT_EQ(page.eval(no_new_elements), true);

        service_.route("POST", "/api/auth/login",
                       Reply(200, Json{{"token", "NEW"}, {"user", {{"email", email}}}}.dump()));
        sign_in(page, "anna@example.com", "secret");
        ASSERT_TRUE(page.wait_until(js::count("#list .row") + " === 1"));
        EXPECT_EQ(page.text("#account-button"), email);

        // The server's own name, in the list of servers.
        const std::string label = bridge._state()["servers"][0]["label"].get<std::string>();
        ASSERT_NE(label.find("<img"), std::string::npos) << label;
        page.click("#mode-manual");
        ASSERT_TRUE(
            page.wait_until("document.getElementById('mode-manual')"
                            ".classList.contains('active')"));
        EXPECT_EQ(page.text("#list .row .row-title"), label);

        page.click("#account-button");
        ASSERT_TRUE(page.wait_until(js::shown("#modal-account")));
        EXPECT_EQ(page.text("#account-details dd"), email);

        EXPECT_EQ(page.eval(no_new_elements), true);
        EXPECT_EQ(page.eval("document.title"), "ORVANTIX VPN");
    });
}

// Where the sign-in button stands, in pixels from the top.
const std::string kSubmitTop = "document.getElementById('auth-submit').getBoundingClientRect().top";

TEST_F(PageFlowTest, RegisteringShowsTheListAndTheFormNeitherLooksFilledNorMoves) {
    const std::string long_refusal =
        "Эта почта уже зарегистрирована. Войдите с ней или восстановите пароль, если вы его "
        "забыли: письмо со ссылкой придёт на эту почту в течение нескольких минут.";
    service_.route("POST", "/api/auth/register", Reply(409, Json{{"error", long_refusal}}.dump()));
    JsApi& bridge = make(std::nullopt);
    run_page(bridge, [&](Page& page) {
        ASSERT_TRUE(page.wait_until(js::shown("#view-auth")));
        const std::string password = "document.getElementById('auth-password')";
        // Placeholders in words: bullets would look like a password already filled in.
        struct Mode {
            const char* tab;
            const char* autocomplete;
        };
        for (const Mode& mode :
             {Mode{"#tab-register", "new-password"}, Mode{"#tab-login", "current-password"}}) {
            page.click(mode.tab);
            EXPECT_EQ(page.eval(password + ".getAttribute('autocomplete')"), mode.autocomplete);
            const std::string placeholder = page.eval(password + ".placeholder");
            EXPECT_NE(placeholder.find("ароль"), std::string::npos) << placeholder;
        }
        EXPECT_EQ(page.eval(password + ".placeholder"), "Ваш пароль");

        // A refusal, however long, leaves the button where it was.
        page.click("#tab-register");
        EXPECT_EQ(page.eval(password + ".placeholder"), "Придумайте пароль");
        const Json top = page.eval(kSubmitTop);
        sign_in(page, "anna@example.com", "secret");
        ASSERT_TRUE(page.wait_until(js::shown("#auth-error")));
        EXPECT_EQ(page.text("#auth-error"), long_refusal);
        EXPECT_EQ(page.eval(kSubmitTop), top);
        page.snapshot("sign-in-error.png");

        // Registered: the page asks for the list itself.
        service_.route("POST", "/api/auth/register", Reply(200, kSignedIn));
        page.click("#auth-submit");
        ASSERT_TRUE(page.wait_until(js::count("#list .row") + " === 3", 20s));
        EXPECT_FALSE(page.eval(js::shown("#service-banner")));
        EXPECT_EQ(count_requests("/api/vpn/config"), 1u);
        EXPECT_EQ(api_->token(), "NEW");
    });
}

}  // namespace
}  // namespace orvantix::client_app::test
