// The window host under the test display: the page from a file, the bridge before the page's own
// scripts, the closing event, script evaluation, snapshots and the loop's ends.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "support/temp_dir.h"
#include "window/window_fixture.h"

namespace orvantix::testing {
namespace {

// For tests that build the window themselves, without WindowRun.
platform::WindowOptions hidden_page(const std::string& html) {
    platform::WindowOptions options;
    options.html = html;
    options.hidden = true;
    return options;
}

// The folder and file names hold a space, '#', '?' and '%', which a file URL would otherwise read
// as fragment, query or escape. The page must still load, and its head script must already find
// the bridge.
TEST(WindowHost, PageFromAFileWhoseNameNeedsEscapingSeesTheBridgeFirst) {
    TempDir dir;
    const auto folder = dir.path() / "my ui #1?";
    std::filesystem::create_directories(folder);
    const auto page = folder / "index 100%.html";
    // The page's first script looks for the bridge before anything else of the page has run.
    std::ofstream(page) << "<html><head><meta charset=\"utf-8\"><title>Страница</title>"
                           "<script>window.seen = typeof window.orvantix.api.report;</script>"
                           "</head><body>file</body></html>";

    WindowRun w;
    w.options.page_file = page;
    w.options.title = "ORVANTIX VPN";
    w.options.width = 460;
    w.options.height = 760;
    w.options.resizable = false;
    w.options.background = "#0a0e13";
    w.options.hidden = true;
    w.run([&](platform::Window& window) {
        ASSERT_TRUE(window.wait_loaded(60s));
        EXPECT_EQ(window.evaluate("document.title"), "Страница");
        EXPECT_EQ(window.evaluate("window.seen"), "function");
        // evaluate returns the script's value as JSON.
        EXPECT_EQ(window.evaluate("({n: 1 + 1, list: [null, 'x']})"),
                  json::Json::parse(R"({"n": 2, "list": [null, "x"]})"));
        // undefined comes back as JSON null.
        EXPECT_EQ(window.evaluate("undefined"), nullptr);
    });
}

// This window is not hidden, so the page's inner size can be checked against the 460 by 760 asked
// for.
TEST(WindowHost, AShownWindowGivesThePageItsSize) {
    WindowRun w;
    w.options.html = "<html><body>size</body></html>";
    w.options.width = 460;
    w.options.height = 760;
    w.options.resizable = false;
    w.run([&](platform::Window& window) {
        ASSERT_TRUE(window.wait_loaded(60s));
        EXPECT_EQ(window.evaluate("[window.innerWidth, window.innerHeight]"),
                  json::Json::array({460, 760}));
    });
}

// A green page at 320 by 240: the snapshot must have that size, and a pixel inside it must be pure
// green.
TEST(WindowHost, ASnapshotHoldsThePageAsDrawn) {
    TempDir dir;
    WindowRun w;
    w.options.html = "<html><body style='margin: 0; background: #00ff00'></body></html>";
    w.options.width = 320;
    w.options.height = 240;
    w.options.resizable = false;
    w.run([&](platform::Window& window) {
        ASSERT_TRUE(window.wait_loaded(60s));
        const auto file = dir.path() / "page.png";
        window.save_snapshot(file);
        GError* error = nullptr;
        GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), &error);
        ASSERT_NE(image, nullptr) << (error != nullptr ? error->message : "");
        EXPECT_EQ(gdk_pixbuf_get_width(image), 320);
        EXPECT_EQ(gdk_pixbuf_get_height(image), 240);
        // Offset of row 60, column 100: 60 times the row stride plus 100 times the channel count.
        // The stride is read, not computed, because it may exceed width times channels.
        const guchar* middle = gdk_pixbuf_get_pixels(image) + 60 * gdk_pixbuf_get_rowstride(image) +
                               100 * gdk_pixbuf_get_n_channels(image);
        EXPECT_EQ((std::vector<int>{middle[0], middle[1], middle[2]}),
                  (std::vector<int>{0, 255, 0}));
        g_object_unref(image);

        // A folder that does not exist makes save_snapshot throw OsError.
        EXPECT_THROW(window.save_snapshot(dir.path() / "missing" / "page.png"), OsError);
    });
}

TEST(WindowHost, ScriptErrorsAndAFailedLoadAreReported) {
    TempDir dir;
    WindowRun w;
    // This file is never created, so the load fails.
    w.options.page_file = dir.path() / "missing.html";
    w.options.hidden = true;
    w.run([&](platform::Window& window) {
        // A failed load answers at once rather than after the whole wait.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(window.wait_loaded(120s));
        // Finishing under 60 s against a 120 s limit shows that wait_loaded returned on the
        // failure.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
        try {
            window.evaluate("no_such_function()");
            ADD_FAILURE() << "a failing script returned";
        } catch (const OsError& e) {
            // The script's error type reaches the caller inside the OsError message.
            EXPECT_NE(std::string(e.what()).find("ReferenceError"), std::string::npos) << e.what();
        }
    });
}

// The first handler refuses until allow is set, so the first destroy keeps the window and only the
// second ends the loop.
TEST(WindowHost, ClosingHandlersDecideWhetherDestroyEndsTheLoop) {
    auto window = platform::create_window(hidden_page("<html><body>closing</body></html>"), {});
    std::atomic<bool> allow = false;
    std::atomic<int> asked = 0;
    window->add_closing_handler([&] {
        ++asked;
        return allow.load();
    });
    window->add_closing_handler([&] {
        ++asked;
        return true;
    });
    json::Json after_refusal;
    platform::RunOptions options;
    options.start = [&] {
        ASSERT_TRUE(window->wait_loaded(60s));
        window->destroy();
        // The page still answers: the window stayed.
        after_refusal = window->evaluate("document.body.textContent");
        allow = true;
        window->destroy();
    };
    platform::run(*window, options);
    EXPECT_EQ(after_refusal, "closing");
    // Two destroys times two handlers: the second handler is asked even after the first refuses.
    EXPECT_EQ(asked, 4);
    // The window has gone: its page answers no more.
    EXPECT_FALSE(window->wait_loaded(0s));
}

// An exception thrown by start leaves platform::run with its type and message intact.
TEST(WindowHost, AFailingStartFunctionEndsTheLoopWithItsError) {
    auto window = platform::create_window(hidden_page("<html></html>"), {});
    platform::RunOptions options;
    options.start = [] { throw InvalidValueError("плохой старт"); };
    try {
        platform::run(*window, options);
        ADD_FAILURE() << "run returned";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "плохой старт");
    }
}

TEST(WindowHost, DestroyBeforeTheLoopEndsItAtOnce) {
    auto window = platform::create_window(hidden_page("<html></html>"), {});
    window->destroy();  // the loop's own thread: at once
    bool started = false;
    platform::RunOptions options;
    options.start = [&] { started = true; };
    // run returns without calling start, because the window was already destroyed.
    platform::run(*window, options);
    EXPECT_FALSE(started);
    std::string error;
    // evaluate on a destroyed window, called from a thread other than the loop's, throws OsError.
    std::thread([&] {
        try {
            window->evaluate("1");
        } catch (const OsError& e) {
            error = e.what();
        }
    }).join();
    EXPECT_EQ(error, "Окно закрыто");
}

}  // namespace
}  // namespace orvantix::testing
