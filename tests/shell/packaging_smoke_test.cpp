/*
 * Tests the packaging smoke check against a fake window. `verify` waits for the page to load, then
 * polls `document.body.textContent` up to the Timing's count until it reads exactly "verified". It
 * writes smoke-result.json with the webview and bridge outcomes and an error text when one arose,
 * and it destroys the window once in every case. `run` refuses to start without an isolated data
 * folder, and `make_bridge` offers a single "echo" call.
 */
#include "shell/packaging_smoke.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/errors.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::packaging_smoke {
namespace {

using namespace std::chrono_literals;

// A window whose page behaves as each case needs.
class FakeWindow : public platform::Window {
  public:
    // What `wait_loaded` answers; false stands for a page that never loaded.
    bool loads = true;
    // The page text seen by the n-th poll (1-based).
    std::function<json::Json(int poll)> text = [](int) { return json::Json("Packaging test"); };
    // When set, every `evaluate` throws OsError with this text, before anything is counted as a
    // call or a poll.
    std::optional<std::string> evaluation_error;

    // The timeout `verify` passed to `wait_loaded`, checked against the 20 s default.
    std::chrono::milliseconds load_wait{};
    int calls = 0;  // scripts other than the polls
    int polls = 0;
    int destroyed = 0;

    void show() override {}
    void hide() override {}
    void minimize() override {}
    // Counted so each case can require exactly one destroy, whatever the outcome.
    void destroy() override { ++destroyed; }
    void add_closing_handler(std::function<bool()>) override {}
    bool wait_loaded(std::chrono::milliseconds timeout) override {
        load_wait = timeout;
        return loads;
    }
    // Only the exact text-content script counts as a poll and gets the page text for that poll's
    // number; any other script counts in `calls` and answers null.
    json::Json evaluate(const std::string& script) override {
        if (evaluation_error)
            throw OsError(*evaluation_error);
        if (script != "document.body.textContent") {
            ++calls;
            return nullptr;
        }
        return text(++polls);
    }
    void save_snapshot(const std::filesystem::path&) override {}
};

// A 20 s load wait, 40 polls and no pause between them, so the poll cases run at once.
const Timing kQuick{20000ms, 40, 0ms};

TEST(PackagingSmoke, OutcomesOfTheCheck) {
    struct Case {
        const char* name;
        std::function<void(FakeWindow&)> setup;
        const char* file;
        int polls;
    };
    // Builds a setup whose page reads "verified" from poll n on. With kQuick's 40 polls, n = 40
    // passes on the last poll, while n = 41 is never reached, so all 40 polls run and bridge stays
    // false.
    const auto verified_at = [](int n) {
        return [n](FakeWindow& w) {
            w.text = [n](int poll) {
                return json::Json(poll >= n ? "verified" : "Packaging test");
            };
        };
    };
    const Case cases[] = {
        {"answered at once", verified_at(1), R"({"webview": true, "bridge": true})", 1},
        {"answered at the last poll", verified_at(40), R"({"webview": true, "bridge": true})", 40},
        {"answered too late", verified_at(41), R"({"webview": true, "bridge": false})", 40},
        {"another text",
         [](FakeWindow& w) { w.text = [](int) { return json::Json("verified "); }; },
         R"({"webview": true, "bridge": false})", 40},
        {"not a text", [](FakeWindow& w) { w.text = [](int) { return json::Json(nullptr); }; },
         R"({"webview": true, "bridge": false})", 40},
        {"never loaded", [](FakeWindow& w) { w.loads = false; },
         R"({"webview": false, "bridge": false, "error": "WebView2 not loaded"})", 0},
        {"script fails", [](FakeWindow& w) { w.evaluation_error = "Ошибка: \"страница\" 😀"; },
         R"({"webview": true, "bridge": false, )"
         R"("error": "\u041e\u0448\u0438\u0431\u043a\u0430: \"\u0441\u0442\u0440\u0430\u043d)"
         R"(\u0438\u0446\u0430\" \ud83d\ude00"})",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        FakeWindow window;
        c.setup(window);
        verify(window, dir.path(), kQuick);
        EXPECT_EQ(testing::read_file(dir.path() / "smoke-result.json"), c.file);
        EXPECT_EQ(window.polls, c.polls);
        // The one script other than the polls runs only after a load, and only when evaluation
        // works.
        EXPECT_EQ(window.calls, window.loads && !window.evaluation_error ? 1 : 0);
        EXPECT_EQ(window.destroyed, 1);
    }
}

// Three polls that never see "verified", each followed by a 50 ms pause, take at least 3 × 50 =
// 150 ms, the pause after the last miss included. The default Timing waits 20 s for the load, and
// `verify` passes the given wait on to `wait_loaded`.
TEST(PackagingSmoke, WaitsTwentySecondsForThePageAndPausesAfterEveryMiss) {
    testing::TempDir dir;
    FakeWindow window;
    const auto started = std::chrono::steady_clock::now();
    verify(window, dir.path(), Timing{20000ms, 3, 50ms});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);  // the last miss included
    EXPECT_EQ(Timing{}.load_wait, 20s);
    EXPECT_EQ(window.load_wait, 20s);
}

// Missing folders are made, a longer old file is fully replaced with no stale bytes left at its
// end, and a parent that is a regular file leaves no result while the window is still destroyed.
TEST(PackagingSmoke, TheResultFileIsReplacedOrMissing) {
    testing::TempDir dir;
    {
        SCOPED_TRACE("a nested folder is made");
        FakeWindow window;
        window.text = [](int) { return json::Json("verified"); };
        const auto folder = dir.path() / "a" / "b";
        verify(window, folder, kQuick);
        EXPECT_EQ(testing::read_file(folder / "smoke-result.json"),
                  R"({"webview": true, "bridge": true})");
    }
    {
        SCOPED_TRACE("an older, longer file is overwritten");
        std::ofstream(dir.path() / "smoke-result.json")
            << R"({"webview": false, "bridge": false, "error": "an old and longer message"})";
        FakeWindow window;
        window.loads = false;
        verify(window, dir.path(), kQuick);
        EXPECT_EQ(testing::read_file(dir.path() / "smoke-result.json"),
                  R"({"webview": false, "bridge": false, "error": "WebView2 not loaded"})");
    }
    {
        SCOPED_TRACE("a parent that is a file: no result, the window still goes");
        std::ofstream(dir.path() / "plain") << "x";
        FakeWindow window;
        verify(window, dir.path() / "plain" / "sub", kQuick);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "plain" / "sub"));
        EXPECT_EQ(window.destroyed, 1);
    }
}

// Both an unset and an empty ORVANTIX_VPN_DATA_DIR must make `run` throw RuntimeFailure with this
// exact text.
TEST(PackagingSmoke, RefusesToRunWithoutItsOwnDataFolder) {
    for (const std::optional<std::string>& value : {std::optional<std::string>(), {""}}) {
        testing::ScopedEnv env("ORVANTIX_VPN_DATA_DIR", value);
        try {
            run();
            ADD_FAILURE() << "ran without a data folder";
        } catch (const RuntimeFailure& e) {
            EXPECT_STREQ(e.what(), "Smoke test requires an isolated data directory");
        }
    }
}

// The bridge names only "echo", and a call with one argument answers {"ok": true, "value":
// argument}. The nested array, the null and the Cyrillic text show that the value comes back
// whole.
TEST(PackagingSmoke, EchoAnswersWithItsArgument) {
    const auto bridge = make_bridge();
    EXPECT_EQ(bridge->names(), std::vector<std::string>{"echo"});
    const json::Json value = json::Json::parse(R"({"b": [1, null], "a": "текст"})");
    const auto out = bridge->call("echo", json::Json::array({value}));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.value.dump(), json::Json::object({{"ok", true}, {"value", value}}).dump());
}

}  // namespace
}  // namespace orvantix::packaging_smoke
