// The page's bridge in a real window: what the page sends arrives exactly, what the program
// answers reaches the page exactly, failures reject, and calls run side by side.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/errors.h"
#include "window/window_fixture.h"

namespace orvantix::testing {
namespace {

// A bare page: the tests drive only the bridge that the window puts into it.
const char* const kPage = "<html><body>bridge</body></html>";

// Sends every JSON kind through echo and back. A thrown OsError must reach the page as a rejected
// Error with the same text, an extra argument must reject, an unregistered name must be absent
// from api, and a raw message naming it must get an answer with ok false.
TEST(ScriptBridge, ValuesCrossBothWaysExactlyAndFailuresReject) {
    // Edge values: Cyrillic and an emoji, the empty string, escapes including U+2028,
    // 9007199254740991 (2^53 - 1, the largest integer a JavaScript number holds exactly), 1e300,
    // nested and empty containers, and object keys out of alphabetical order.
    const json::Json values = json::Json::parse(R"([
        "привет, мир 🌍", "", "quote \" backslash \\ line\nbreak \u2028 tab\t",
        0, -17, 9007199254740991, 3.25, -0.5, 1e300,
        null, true, false,
        [], {}, [1, [2, [3, null]]],
        {"b": 1, "a": {"текст": "é", "list": [true, {"z": null}]}}
    ])");

    WindowRun w;
    w.options.html = kPage;
    w.options.hidden = true;
    // Shared so that the handler, which copies them, reaches the same vector and mutex as the test
    // body.
    auto received = std::make_shared<std::vector<json::Json>>();
    auto received_mu = std::make_shared<std::mutex>();
    // The mutex is needed because handlers may run on other threads, as CallsRunSideBySide shows.
    w.dispatcher->add("echo", 1, [=](const json::Json& args) {
        std::lock_guard lock(*received_mu);
        // Keeping args[0] lets the test compare what the program received separately from what the
        // page got back.
        received->push_back(args[0]);
        return args[0];
    });
    // The message is non-ASCII so the page's check also covers its encoding.
    w.dispatcher->add("fail", 0,
                      [](const json::Json&) -> json::Json { throw OsError("Сбой: нет сети"); });

    w.run([&](platform::Window& window) {
        ASSERT_TRUE(window.wait_loaded(60s));
        // The script only starts the async function and ends with void 0, so evaluate does not
        // wait on it. Results come back through api.report. The raw postMessage goes around api to
        // call a name that api does not have.
        window.evaluate(R"JS(
            (async function () {
              const api = window.orvantix.api;
              const settle = (p) => p.then((v) => ["resolved", v],
                                           (e) => [e instanceof Error, e.message]);
              const values = )JS" +
                        values.dump() + R"JS(;
              const echoed = [];
              for (const v of values) echoed.push(await api.echo(v));
              const raw = window.webkit.messageHandlers.orvantix.postMessage(
                  JSON.stringify({name: "nothing", args: []})).then(JSON.parse);
              api.report({
                echoed: echoed,
                fail: await settle(api.fail()),
                too_many: await settle(api.echo(1, 2)),
                unknown_member: typeof api.nothing,
                unknown_call: await raw,
              });
            })();
            void 0;
        )JS");
        // Blocks until the page reports, or returns nullopt after the fixture's default wait.
        const auto report = w.reports->first();
        ASSERT_TRUE(report.has_value());
        // Sent one by one, so the order of arrival is the page's order.
        EXPECT_EQ(json::Json(*received), values) << json::Json(*received).dump();
        EXPECT_EQ((*report)["echoed"], values) << (*report)["echoed"].dump();
        EXPECT_EQ((*report)["fail"], json::Json::array({true, "Сбой: нет сети"}));
        // Only the first element is pinned: true means the rejection was an Error; its message is
        // left open.
        EXPECT_EQ((*report)["too_many"][0], true);
        EXPECT_EQ((*report)["unknown_member"], "undefined");
        // The raw answer is an object with ok and error, and the error text names the unknown
        // call.
        EXPECT_EQ((*report)["unknown_call"]["ok"], false);
        EXPECT_NE((*report)["unknown_call"]["error"].get<std::string>().find("nothing"),
                  std::string::npos);
    });
}

// Besides the slow and release pair, fifty echo calls in flight at once must each resolve to their
// own argument.
TEST(ScriptBridge, CallsRunSideBySide) {
    WindowRun w;
    w.options.html = kPage;
    w.options.hidden = true;
    // "slow" can only finish once "release" has run: one queue for both calls would never end,
    // so a generous limit turns that fault into a false answer.
    auto released = std::make_shared<std::promise<void>>();
    // call_once keeps set_value to a single call, since a second call on the same promise throws.
    auto release_once = std::make_shared<std::once_flag>();
    w.dispatcher->add("slow", 0, [=](const json::Json&) {
        // The answer is whether release came within 30 s.
        return json::Json(released->get_future().wait_for(30s) == std::future_status::ready);
    });
    w.dispatcher->add("release", 0, [=](const json::Json&) {
        std::call_once(*release_once, [&] { released->set_value(); });
        return json::Json("released");
    });
    w.dispatcher->add("echo", 1, [](const json::Json& args) { return args[0]; });

    w.run([&](platform::Window& window) {
        ASSERT_TRUE(window.wait_loaded(60s));
        window.evaluate(R"JS(
            (async function () {
              const api = window.orvantix.api;
              const slow = api.slow();
              const release = api.release();
              const many = await Promise.all(Array.from({length: 50}, (_, i) => api.echo(i)));
              api.report({slow: await slow, release: await release, many: many});
            })();
            void 0;
        )JS");
        const auto report = w.reports->first();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ((*report)["slow"], true);
        EXPECT_EQ((*report)["release"], "released");
        // Promise.all keeps call order, so 0 to 49 in order shows each answer reached its own
        // call.
        json::Json expected = json::Json::array();
        for (int i = 0; i < 50; ++i)
            expected.push_back(i);
        EXPECT_EQ((*report)["many"], expected);
    });
}

}  // namespace
}  // namespace orvantix::testing
