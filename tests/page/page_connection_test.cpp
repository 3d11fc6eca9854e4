// The connection card over the connection record as the supervisor publishes it, and how often
// the page asks for that record.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "page/page_fixture.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;

// Answers what the test publishes, else what the recording supervisor answers.
class PublishingSupervisor : public FakeSupervisor {
  public:
    void publish(Json record) {
        std::lock_guard guard(mu_);
        record_ = std::move(record);
    }
    Json snapshot() override {
        {
            std::lock_guard guard(mu_);
            if (!record_.is_null())
                return record_;
        }
        return FakeSupervisor::snapshot();
    }

  private:
    std::mutex mu_;
    Json record_;
};

// The connection record of a wanted connection after an attempt: the server in use by its
// identity, its place among the request's candidates counted from 1, and their number.
Json attempt(const std::string& phase, const std::string& active, int candidate, int candidates) {
    const bool up = phase == "connected";
    Json r = Json::object();
    r["phase"] = phase;
    r["connected"] = up;
    r["desired"] = true;
    r["ms"] = up ? Json(37) : Json(nullptr);
    r["active_server"] = active;
    r["detail"] = phase == "degraded" ? "Сервер отвечает с перебоями" : "";
    r["retry_in"] = 0;
    r["region"] = "DE";
    r["candidate"] = candidate;
    r["candidates"] = candidates;
    r["quality"] = up ? "good" : phase == "degraded" ? "unavailable" : "unknown";
    r["typical_ms"] = up ? Json(35) : Json(nullptr);
    r["peak_ms"] = up ? Json(52) : Json(nullptr);
    r["quality_samples"] = up ? 5 : 0;
    r["probe"] = Json::object();
    return r;
}

const std::vector<std::string> kStateCalls = {"get_ping", "get_state"};

class PageConnectionTest : public PageTest {
  protected:
    PageConnectionTest() {
        serve_links(kFourServers);
        supervisor_ = publisher_;
    }
    std::shared_ptr<PublishingSupervisor> publisher_ = std::make_shared<PublishingSupervisor>();

    // Waits until, nothing changing, the pauses have grown well past the quick pace.
    bool steady() const {
        return eventually([&] {
            const auto gaps = calls_->gaps(kStateCalls);
            return !gaps.empty() && gaps.back() >= 4500ms;
        });
    }
};

TEST_F(PageConnectionTest, TheCardNamesTheServerInUseAndItsPlaceAmongTheRegionsServers) {
    struct Case {
        const char* phase;
        const char* phase_text;
        std::optional<int> server;  // its place in the list; none: a server the list lacks
        int candidate;
        int candidates;
        const char* hint;  // after the name
    };
    const Case cases[] = {
        {"connected", "Подключено", 2, 2, 2, "сервер 2 из 2"},
        {"degraded", "Связь нестабильна", 1, 1, 2, "сервер 1 из 2"},
        {"connected", "Подключено", 3, 1, 1, ""},
        {"connected", "Подключено", std::nullopt, 1, 1, ""},
        {"reconnecting", "Переподключение…", std::nullopt, 3, 3, "сервер 3 из 3"},
    };
    const std::string gone = "0123456789abcdef01234567";
    JsApi& bridge = make();
    run_page(bridge, [&](Page& page) {
        ASSERT_TRUE(page.wait_until(js::count("#list .row") + " === 3"));
        const Json servers = bridge._state()["servers"];
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.phase) + " " + c.hint);
            const Json* server = c.server ? &servers.at(*c.server) : nullptr;
            publisher_->publish(attempt(c.phase,
                                        server ? server->at("id").get<std::string>() : gone,
                                        c.candidate, c.candidates));
            // The name from the list (after the flag where flags are drawn), then the hint.
            std::string name = server ? server->at("label").get<std::string>() : "";
            const std::string hint = c.hint;
            const std::string expected =
                name.empty() || hint.empty() ? name + hint : name + " · " + hint;
            std::string condition =
                "document.getElementById('target-text').textContent === " + js::quote(expected);
            if (server)
                condition += " || document.getElementById('target-text').textContent === " +
                             js::quote(server->at("flag").get<std::string>() + " " + expected);
            page.click("#phase-text");  // the user looks: the page reads the state soon
            ASSERT_TRUE(page.wait_until("document.getElementById('phase-text').textContent === " +
                                        js::quote(c.phase_text) + " && (" + condition + ")"));
            if (c.server == 2) {
                std::this_thread::sleep_for(500ms);  // the button's colour fades in
                page.snapshot("connected.png");
            }
        }
    });
}

TEST_F(PageConnectionTest, AsksLessOftenWhileSteadyOftenWhileConnectingAndNeverWhileHidden) {
    JsApi& bridge = make();
    run_page(bridge, [&](Page& page) {
        ASSERT_TRUE(page.wait_until(js::count("#list .row") + " === 3"));

        // Nothing changes: the pauses grow well past the quick pace.
        ASSERT_TRUE(steady());

        // A connection on its way, started elsewhere (the tray): once the page has seen it, it
        // keeps reading at the quick pace. A loaded machine may stretch one pause.
        const Json servers = bridge._state()["servers"];
        publisher_->publish(attempt("connecting", servers[1]["id"].get<std::string>(), 1, 2));
        ASSERT_TRUE(page.wait_until(
            "document.getElementById('phase-text').textContent === 'Подключение…'"));
        const auto seen = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return calls_->gaps(kStateCalls, seen).size() >= 4; }));
        const auto gaps = calls_->gaps(kStateCalls, seen);
        EXPECT_LE(std::count_if(gaps.begin(), gaps.begin() + 4, [](auto g) { return g >= 4500ms; }),
                  1)
            << "pauses while connecting: " << gaps[0].count() << ", " << gaps[1].count() << ", "
            << gaps[2].count() << ", " << gaps[3].count() << " ms";

        // Hidden, even while connecting, the page asks nothing; shown again, it asks at once.
        page.hide();
        ASSERT_TRUE(page.wait_until("document.hidden"));
        std::this_thread::sleep_for(1s);  // a read begun just before may still arrive
        const std::size_t before = calls_->count(kStateCalls);
        std::this_thread::sleep_for(5s);  // more than three quick pauses
        EXPECT_EQ(calls_->count(kStateCalls), before);
        page.show();
        ASSERT_TRUE(eventually([&] { return calls_->count(kStateCalls) > before; }, 10s));
    });
}

// Waits until a read of the whole state has begun and ended after `after`: what the page shows
// next from the whole state was read after that moment. False when none came.
bool whole_state_read(const CallLog& calls, std::chrono::steady_clock::time_point after) {
    return eventually([&] {
        const auto all = calls.calls();
        return std::any_of(all.begin(), all.end(), [&](const CallLog::Call& c) {
            return c.name == "get_state" && c.at > after && c.done;
        });
    });
}

// What only the whole state holds: the regions' figures after a connect-time test. A light read
// that finds the connection changed brings the whole state at once.
TEST_F(PageConnectionTest, AChangeALightReadFindsBringsTheWholeStateAtOnce) {
    JsApi& bridge = make();
    run_page(bridge, [&](Page& page) {
        ASSERT_TRUE(page.wait_until(js::count("#list .row") + " === 3"));
        const Json servers = bridge._state()["servers"];
        const auto key = [&](int i) { return servers[i]["id"].get<std::string>(); };

        // Just after a whole read, the next reads are light ones.
        page.click("#phase-text");
        ASSERT_TRUE(whole_state_read(*calls_, std::chrono::steady_clock::now()));
        server_tester::ServerResults results;
        results[key(1)] = server_tester::ServerResult{40, true, 2, 2, "Работает"};
        results[key(2)] = server_tester::ServerResult{std::nullopt, false, 0, 2, "Не отвечает"};
        tester_->merge(results);
        publisher_->publish(attempt("connecting", key(1), 1, 2));
        const auto changed = std::chrono::steady_clock::now();

        ASSERT_TRUE(
            page.wait_until("[...document.querySelectorAll('#list .row-sub')].some((n) => "
                            "n.textContent === '1 из 2 доступно')",
                            10s));
        // The first light read after the change is followed by a whole one.
        std::vector<std::string> after;
        for (const CallLog::Call& c : calls_->calls())
            if (c.at > changed &&
                std::find(kStateCalls.begin(), kStateCalls.end(), c.name) != kStateCalls.end())
                after.push_back(c.name);
        ASSERT_GE(after.size(), 1u);
        if (after[0] == "get_ping") {
            ASSERT_GE(after.size(), 2u);
            EXPECT_EQ(after[1], "get_state");
        }
    });
}

// Nothing the light read shows changes, yet the account and the list's error change (a reload by
// another caller): the page shows them within one steady pause, not after many.
TEST_F(PageConnectionTest, TheWholeStateIsNeverOlderThanTheSteadyPause) {
    JsApi& bridge = make();
    run_page(bridge, [&](Page& page) {
        ASSERT_TRUE(page.wait_until(js::count("#list .row") + " === 3"));
        ASSERT_TRUE(steady());
        ASSERT_TRUE(whole_state_read(*calls_, std::chrono::steady_clock::now()));

        service_.route("GET", "/api/auth/me",
                       Reply(200, R"({"authenticated": true, "user": {"email": "new@x.ru"}})"));
        service_.route("GET", "/api/vpn/config", Reply(403, R"({"error": "Подписка истекла"})"));
        bridge.refresh();
        // The steady pause is 10 s; a loaded machine may stretch it a little.
        ASSERT_TRUE(page.wait_until(
            "document.getElementById('account-button').textContent === 'new@x.ru' && " +
                js::shown("#service-banner") +
                " && document.getElementById('service-text').textContent === 'Подписка истекла'",
            20s));
    });
}

}  // namespace
}  // namespace orvantix::client_app::test
