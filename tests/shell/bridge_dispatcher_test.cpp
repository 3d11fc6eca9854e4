/*
 * Checks the dispatcher that page calls go through. Each handler is registered with an exact
 * argument count or a range. A call whose name is unknown or whose arguments don't fit is answered
 * with ok false and a non-empty error. Anything a handler throws becomes that call's error, and
 * registration refuses names that start with an underscore or repeat.
 */
#include "shell/bridge_dispatcher.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace orvantix::client_app {
namespace {

// One entry for each outcome: echo takes exactly one argument, ping_servers takes zero or one, and
// the last three throw an OsError, a standard library exception and a plain int.
Dispatcher table() {
    Dispatcher d;
    d.add("echo", 1, [](const json::Json& args) { return args[0]; });
    // Answers how many arguments arrived, e.g. [true] gives 1, so the range can be seen from the
    // value.
    d.add("ping_servers", 0, 1, [](const json::Json& args) { return json::Json(args.size()); });
    d.add("ours", 0, [](const json::Json&) -> json::Json { throw OsError("Нет сети"); });
    d.add("library", 0, [](const json::Json&) -> json::Json { throw std::out_of_range("idx"); });
    d.add("odd", 0, [](const json::Json&) -> json::Json { throw 42; });
    return d;
}

TEST(Dispatcher, CallsAreCheckedBeforeTheHandlerRuns) {
    const Dispatcher d = table();
    struct Case {
        const char* name;
        json::Json args;
        bool ok;
        json::Json value;
    };
    // The object case shows that arguments must be an array. _lock, _prepare_region, nothing and
    // the empty name are all unregistered here.
    const Case cases[] = {
        {"echo", json::Json::array({"привет"}), true, "привет"},
        {"echo", json::Json::array({json::Json::object({{"a", nullptr}})}), true,
         json::Json::object({{"a", nullptr}})},
        {"echo", json::Json::array(), false, nullptr},
        {"echo", json::Json::array({1, 2}), false, nullptr},
        {"echo", json::Json::object(), false, nullptr},
        {"ping_servers", json::Json::array(), true, 0},
        {"ping_servers", json::Json::array({true}), true, 1},
        {"ping_servers", json::Json::array({true, true}), false, nullptr},
        {"_lock", json::Json::array(), false, nullptr},
        {"_prepare_region", json::Json::array(), false, nullptr},
        {"nothing", json::Json::array(), false, nullptr},
        {"", json::Json::array(), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        const auto out = d.call(c.name, c.args);
        EXPECT_EQ(out.ok, c.ok);
        if (c.ok)
            EXPECT_EQ(out.value, c.value);
        else
            EXPECT_FALSE(out.error.empty());
    }
}

TEST(Dispatcher, AThrowingHandlerFailsThatCallOnly) {
    const Dispatcher d = table();
    // The error is the exception's message text. The int thrown by odd carries none, so only ok is
    // checked, and the echo call after it shows the table still works.
    EXPECT_EQ(d.call("ours", json::Json::array()).error, "Нет сети");
    EXPECT_EQ(d.call("library", json::Json::array()).error, "idx");
    EXPECT_FALSE(d.call("odd", json::Json::array()).ok);
    EXPECT_TRUE(d.call("echo", json::Json::array({1})).ok);
}

TEST(Dispatcher, PrivateAndRepeatedNamesAreRefusedAtRegistration) {
    Dispatcher d;
    const auto h = [](const json::Json&) { return json::Json(); };
    EXPECT_THROW(d.add("_state", 0, h), std::logic_error);
    d.add("get_state", 0, h);
    // The refused duplicate leaves the first registration, so names() lists it once.
    EXPECT_THROW(d.add("get_state", 0, h), std::logic_error);
    EXPECT_EQ(d.names(), std::vector<std::string>{"get_state"});
}

}  // namespace
}  // namespace orvantix::client_app
