// The plans dialog: what it tells a subscribed user, and the state of a purchase.
#include <gtest/gtest.h>

#include <vector>

#include "page/page_fixture.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;

// Every state the two lines of the dialog went through: status shown, its text, error shown,
// its text.
constexpr const char* kWatchLines = R"(
  window.seenLines = [];
  (() => {
    const status = document.getElementById('plans-status');
    const error = document.getElementById('plans-error');
    const shown = (n) => !n.classList.contains('hidden');
    new MutationObserver(() => window.seenLines.push(
        [shown(status), status.textContent, shown(error), error.textContent]))
      .observe(document.getElementById('modal-plans'),
               { subtree: true, childList: true, characterData: true, attributes: true });
  })();
)";

class PagePlansTest : public PageTest {
  protected:
    PagePlansTest() {
        service_.route("GET", "/api/payments/plans",
                       Reply(200, R"({"plans": [{"id": "m1", "title": "1 месяц", "price": 199,
                                                  "currency": "₽", "days": 30}]})"));
        service_.route("GET", "/api/payments/77/status",
                       Reply(200, R"({"payment": {"status": "pending"}, "subscription": null})"));
        serve_links({link("de1.example", "Germany Frankfurt")});
    }

    // Opens the plans from the account dialog once the list has loaded.
    static void open_plans(Page& page) {
        ASSERT_TRUE(page.wait_until(js::count("#list .row") + " === 1"));
        page.click("#account-button");
        ASSERT_TRUE(page.wait_until(js::shown("#modal-account")));
        page.click("#account-plans");
        ASSERT_TRUE(
            page.wait_until(js::shown("#modal-plans") + " && " + js::count(".plan") + " === 1"));
    }
};

TEST_F(PagePlansTest, APurchaseShowsOneStateAtATimeAndWaitsOnlyForAPaymentThatCameBack) {
    struct Case {
        const char* name;
        Reply answer;        // of the payment's creation
        const char* status;  // the one line shown: the status, or else the error
        const char* error;
    };
    const Case cases[] = {
        {"refused", Reply(400, R"({"error": "Тариф недоступен"})"), nullptr, "Тариф недоступен"},
        {"nothing came back", Reply(200, "{}"), nullptr, "Не удалось получить страницу оплаты."},
        {"a page without a payment", Reply(200, R"({"confirmation_url": "https://pay.example/1"})"),
         "Страница оплаты открыта в браузере.", nullptr},
        {"a payment without a page", Reply(200, R"({"payment_id": 77})"), "Ожидаем оплату…",
         nullptr},
    };
    JsApi& bridge = make();
    run_page(bridge, [&](Page& page) {
        // A user with servers is not told to choose a plan to use the VPN.
        ASSERT_NO_FATAL_FAILURE(open_plans(page));
        EXPECT_FALSE(page.eval(js::shown("#plans-reason"))) << page.text("#plans-reason");

        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            service_.route("POST", "/api/payments/create", c.answer);
            page.eval(kWatchLines);
            page.click(".plan button");
            const std::string line = c.status ? "#plans-status" : "#plans-error";
            const std::string other = c.status ? "#plans-error" : "#plans-status";
            const std::string text = c.status ? c.status : c.error;
            ASSERT_TRUE(page.wait_until(js::shown(line) + " && document.querySelector(" +
                                        js::quote(line) + ").textContent === " + js::quote(text)));
            EXPECT_FALSE(page.eval(js::shown(other)));
            if (c.status && std::string(c.status) == "Ожидаем оплату…") {
                // Followed: the state is asked for, and the page keeps waiting.
                ASSERT_TRUE(
                    eventually([&] { return count_requests("/api/payments/77/status") >= 1; }));
                ASSERT_TRUE(page.wait_until("window.seenLines.length >= 1"));
            }
            // No moment showed both lines, or another text than the one state.
            const Json seen = page.eval("window.seenLines");
            for (const Json& s : seen) {
                EXPECT_FALSE(s[0] == true && s[2] == true) << s.dump();
                if (s[0] == true && c.status) {
                    EXPECT_EQ(s[1], c.status);
                }
                if (s[2] == true && c.error) {
                    EXPECT_EQ(s[3], c.error);
                }
            }
        }
        page.snapshot("payment.png");
        EXPECT_EQ(opened_, std::vector<std::string>{"https://pay.example/1"});
        EXPECT_EQ(page.text("#plans-status"), "Ожидаем оплату…");
    });
}

// A failed check of the payment is never hidden behind the waiting text: a refusal shows on the
// first check, a service out of reach after a few, one that never answers after its first
// check's time-out, and the checks go on until it answers again.
TEST_F(PagePlansTest, AFailedCheckShowsARefusalAtOnceAndAServiceOutOfReachSoon) {
    struct Case {
        const char* name;
        const char* created;  // the payment's creation answer
        std::string checked;  // the path its check asks for
        Reply check;
        const char* error;
        bool refusal;                 // shown on the first failed check
        std::chrono::seconds within;  // from the first check until the error shows
    };
    const Case cases[] = {
        {"signed out meanwhile", R"({"payment_id": 77})", "/api/payments/77/status",
         Reply(401, "{}"), "Требуется вход", true, 5s},
        {"an id that is no number", R"({"payment_id": "7x"})", "", Reply(),
         "Неверный номер платежа", true, 5s},
        // Accepted, and no answer before the client's time-out of the check.
        {"service silent", R"({"payment_id": 79})", "/api/payments/79/status",
         Reply(200, "{}", "application/json", 60s), "Проверьте подключение к интернету", false,
         25s},
        {"service out of reach", R"({"payment_id": 78})", "/api/payments/78/status",
         Reply::cut_off(), "Проверьте подключение к интернету", false, 10s},
    };
    // When the check_payment call after the first `before` ones began.
    const auto check_began = [this](std::size_t before) {
        std::size_t seen = 0;
        for (const CallLog::Call& call : calls_->calls()) {
            if (call.name == "check_payment" && seen++ == before)
                return call.at;
        }
        return std::chrono::steady_clock::time_point{};
    };
    JsApi& bridge = make();
    run_page(bridge, [&](Page& page) {
        ASSERT_NO_FATAL_FAILURE(open_plans(page));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            service_.route("POST", "/api/payments/create", Reply(200, c.created));
            if (!c.checked.empty())
                service_.route("GET", c.checked, c.check);
            const std::size_t before = calls_->count({"check_payment"});
            page.eval(kWatchLines);
            page.click(".plan button");
            // A case that fails leaves the next one its own purchase, which the page follows
            // instead, so no check of this one is left waiting.
            if (!page.wait_until(js::shown("#plans-error") +
                                     " && document.getElementById('plans-error').textContent === " +
                                     js::quote(c.error),
                                 c.within + 15s))
                continue;
            EXPECT_LE(std::chrono::steady_clock::now() - check_began(before), c.within);
            EXPECT_FALSE(page.eval(js::shown("#plans-status")));
            const std::size_t checks = calls_->count({"check_payment"}) - before;
            if (c.refusal) {
                EXPECT_EQ(checks, 1u);
            }
            if (&c == cases)
                page.snapshot("payment-error.png");
            // Until then the dialog told only of the wait.
            for (const Json& s : page.eval("window.seenLines")) {
                if (s[2] == true) {
                    EXPECT_EQ(s[3], c.error);
                }
            }
        }
        // The service back: the wait goes on where it was.
        service_.route("GET", "/api/payments/78/status",
                       Reply(200, R"({"payment": {"status": "pending"}, "subscription": null})"));
        ASSERT_TRUE(page.wait_until(js::shown("#plans-status") +
                                    " && document.getElementById('plans-status').textContent === "
                                    "'Ожидаем оплату…'"));
        EXPECT_FALSE(page.eval(js::shown("#plans-error")));
    });
}

}  // namespace
}  // namespace orvantix::client_app::test
