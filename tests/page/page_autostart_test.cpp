// The autostart switch while the user is asked for a password: the page's redraws meanwhile leave
// it where the user put it, and the answer settles it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "page/page_fixture.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;

constexpr const char* kNotChanged = "Не удалось изменить автозапуск (нужны права администратора)";

// A call that answers only when the test says so, as set_autostart does while the prompt for
// rights is up.
class HeldCall {
  public:
    Json take(const Json& args) {
        std::unique_lock lock(mu_);
        asked_ = args;
        changed_.notify_all();
        changed_.wait(lock, [&] { return answer_.has_value(); });
        return *answer_;
    }
    // The arguments of the call once it has begun; none when it has not within a minute.
    std::optional<Json> asked() {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, 60s, [&] { return asked_.has_value(); });
        return asked_;
    }
    // Answers the call, now or when it comes; later answers change nothing.
    void answer(const Json& answer) {
        std::lock_guard lock(mu_);
        if (!answer_)
            answer_ = answer;
        changed_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::optional<Json> asked_;
    std::optional<Json> answer_;
};

// A check that ends early still lets the held call go, so that the window can close.
struct AnswerOnExit {
    HeldCall& call;
    ~AnswerOnExit() { call.answer(Json{{"ok", false}, {"error", "the check ended"}}); }
};

const std::string kSwitch = "document.getElementById('autostart')";

std::string shows(bool on) {
    return kSwitch + ".checked === " + (on ? "true" : "false");
}

class PageAutostartTest : public PageTest {
  protected:
    PageAutostartTest() { serve_links(kFourServers); }

    // The page redraws from the whole state, as its polls do once the connection changed;
    // true once it has shown the change both ways.
    bool redraw_twice(Page& page) {
        for (const bool desired : {true, false}) {
            supervisor_->set_desired(desired);
            const char* phase = desired ? "Подключение…" : "Отключено";
            if (!page.wait_until("document.getElementById('phase-text').textContent === " +
                                 js::quote(phase)))
                return false;
        }
        return true;
    }
};

TEST_F(PageAutostartTest, TheSwitchStaysAsAskedUntilTheAnswerThenShowsIt) {
    const Json refused = {{"ok", false}, {"error", kNotChanged}};
    struct Case {
        const char* what;
        bool before;  // the state the page reads at start
        Json answer;  // what set_autostart answers
        bool after;   // what the switch shows then
    };
    const Case cases[] = {
        {"on, granted", false, {{"ok", true}, {"enabled", true}}, true},
        {"on, refused", false, refused, false},
        {"off, granted", true, {{"ok", true}, {"enabled", false}}, false},
        {"off, refused", true, refused, true},
        // The answer is the state read afresh, not what was asked.
        {"on, granted but still off", false, {{"ok", true}, {"enabled", false}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool asked = !c.before;
        auto held = std::make_shared<HeldCall>();
        stand_ins_["get_autostart"] = [before = c.before](const Json&) {
            return Json{{"ok", true}, {"enabled", before}, {"supported", true}};
        };
        stand_ins_["set_autostart"] = [held](const Json& args) { return held->take(args); };
        JsApi& bridge = make();
        run_page(bridge, [&](Page& page) {
            AnswerOnExit release{*held};
            // Autostart's state is in once the switch may be used.
            ASSERT_TRUE(page.wait_until("!" + kSwitch + ".disabled && " + shows(c.before)));
            page.click("#autostart");
            const auto args = held->asked();
            ASSERT_TRUE(args.has_value());
            EXPECT_EQ(*args, Json::array({asked}));

            EXPECT_TRUE(page.eval(shows(asked)));
            ASSERT_TRUE(redraw_twice(page));
            EXPECT_TRUE(page.eval(shows(asked)));
            if (std::string_view(c.what) == "on, granted") {
                page.eval(kSwitch + ".scrollIntoView()");
                page.snapshot("autostart-pending.png");
            }

            held->answer(c.answer);
            const bool ok = c.answer["ok"].get<bool>();
            // The refusal's notice (its text stays once the notice has gone again).
            if (!ok) {
                ASSERT_TRUE(page.wait_until("document.getElementById('toast').textContent === " +
                                            js::quote(kNotChanged)));
            }
            ASSERT_TRUE(page.wait_until(shows(c.after)));
            // Settled: later redraws show the answer too.
            ASSERT_TRUE(redraw_twice(page));
            EXPECT_TRUE(page.eval(shows(c.after)));
        });
    }
}

}  // namespace
}  // namespace orvantix::client_app::test
