/*
 * Tests `startup::run_client` by handing it a Parts set of fakes that each record a step in a
 * shared Log. ClientRun builds those Parts: its `run_loop` stands for the event loop, plays the
 * user through `during_loop`, then blocks until the fake window has gone. Menu items reach the
 * test through a promise that the fake tray fulfils when it shows its icon. The tests check the
 * order of start and shut-down, the refusal when the instance guard is not held, the choice
 * between hiding and quitting on close, which depends on whether the tray icon shows at that
 * moment, the handling of --minimized, and the choice of icon.
 */
#include "shell/startup.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvantix::startup {
namespace {

using namespace std::chrono_literals;

// What happened, in order, on whichever thread.
class Log {
  public:
    // The event is stored under the lock and waiters are woken after it is released, so a waiter
    // on another thread sees it at once.
    void add(const std::string& what) {
        {
            std::lock_guard lock(mu_);
            events_.push_back(what);
        }
        cv_.notify_all();
    }
    // Returns false when the event has not come within 60 s, so a hung thread fails the test
    // instead of blocking it forever.
    bool wait_for(const std::string& what) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 60s, [&] {
            return std::find(events_.begin(), events_.end(), what) != events_.end();
        });
    }
    // Returns a copy taken under the lock, since other threads may still be adding events.
    std::vector<std::string> list() {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// A window whose destroy asks the closing handlers, as the real host does, and whose loop ends
// once it has gone.
class FakeWindow : public platform::Window {
  public:
    explicit FakeWindow(Log& log) : log_(log) {}
    void show() override { log_.add("window show"); }
    void hide() override {
        log_.add("window hide");
        if (hide_throws)
            throw std::runtime_error("hide failed");
    }
    void minimize() override { log_.add("window minimize"); }
    // Destroy goes through `close`, so the closing handlers are asked here just as on a user's
    // close.
    void destroy() override { close(); }
    void add_closing_handler(std::function<bool()> handler) override {
        handlers_.push_back(std::move(handler));
    }
    bool wait_loaded(std::chrono::milliseconds) override { return true; }
    json::Json evaluate(const std::string&) override { return nullptr; }
    void save_snapshot(const std::filesystem::path&) override {}

    // A close by the user: true when the window went.
    bool close() {
        bool all = true;
        for (auto& handler : handlers_)
            all = handler() && all;
        if (all) {
            std::lock_guard lock(mu_);
            gone_ = true;
            cv_.notify_all();
        }
        return all;
    }
    // Waits up to 60 s; a false result fails the run's ASSERT instead of hanging the test.
    bool wait_gone() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 60s, [&] { return gone_; });
    }

    // `hide` records itself first and then throws, so the log still shows the attempt.
    bool hide_throws = false;

  private:
    Log& log_;
    std::vector<std::function<bool()>> handlers_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool gone_ = false;
};

class FakeTrayBackend : public platform::TrayBackend {
  public:
    FakeTrayBackend(Log& log, std::promise<ItemHandler>& shown, bool hide_throws,
                    const std::atomic<bool>& on_show)
        : log_(log), shown_(shown), hide_throws_(hide_throws), on_show_(on_show) {}
    // The image size is recorded, so the tests can tell the 32x32 fallback from an icon read from
    // a file.
    void show(const std::string&, const platform::RgbaImage& image, const std::string&,
              const std::vector<platform::TrayMenuEntry>&, ItemHandler on_item) override {
        log_.add("tray show " + std::to_string(image.width) + "x" + std::to_string(image.height));
        shown_.set_value(std::move(on_item));
    }
    void hide() override {
        log_.add("tray hide");
        if (hide_throws_)
            throw std::runtime_error("tray gone");
    }
    // Read on each call, so a change the test makes without `announce` is still seen at the next
    // close.
    bool shown() const override { return on_show_.load(); }
    void on_shown_changed(ShownHandler handler) override { changed_ = std::move(handler); }
    // The desktop's tray comes or goes; the handler runs where the test calls this, as it would
    // on the loop's thread.
    void announce(bool shown) {
        if (changed_)
            changed_(shown);
    }

  private:
    ShownHandler changed_;
    Log& log_;
    std::promise<ItemHandler>& shown_;
    bool hide_throws_;
    const std::atomic<bool>& on_show_;
};

// Indices of the tray menu entries as passed to the item handler: open the window, and quit.
constexpr std::size_t kOpenItem = 0;
constexpr std::size_t kQuitItem = 1;

// The run over fakes. `during_loop` plays the user while the loop runs; the loop then waits
// until the window has gone (or throws when `loop_throws`).
struct ClientRun {
    Log log;
    testing::TempDir base;
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(log);
    platform::WindowOptions options;
    platform::RunOptions loop;
    // The guard is held and there is no failure text.
    GuardResult guard{true, ""};
    bool tray_available = true;
    // Atomic because the test's user actions and the client's tray queries may run on different
    // threads.
    std::atomic<bool> tray_on_show{true};  // whether the desktop shows the icon
    bool tray_hide_throws = false;
    bool loop_throws = false;
    bool bridge_throws = false;
    // Shared, so the autostart repair can still record into it after the ClientRun is gone.
    std::shared_ptr<Log> repairs = std::make_shared<Log>();
    std::promise<platform::TrayBackend::ItemHandler> tray_shown;
    // By default the user quits from the tray as soon as the icon is up.
    std::function<void(ClientRun&)> during_loop = [](ClientRun& r) { r.choose(kQuitItem); };

    std::optional<platform::TrayBackend::ItemHandler> tray_handler;
    // Owned by the unique_ptr returned from `load_tray_backend`, so it is valid only while
    // `run_client` holds that.
    FakeTrayBackend* backend = nullptr;  // while the run lives
    bool desktop_tray = true;
    std::string message;

    // The desktop's tray comes or goes while the loop runs.
    void tray_changes(bool shown) {
        tray_on_show = shown;
        backend->announce(shown);
    }

    // Picks a menu item as the user would, once the icon is up.
    void choose(std::size_t item) {
        if (!tray_handler)
            tray_handler = tray_shown.get_future().get();
        (*tray_handler)(item);
    }

    // Each part records its name in `log`, and the flags above decide which parts fail.
    Parts parts() {
        Parts p;
        p.acquire_instance = [this] {
            log.add("acquire");
            return guard;
        };
        p.release_instance = [this] { log.add("release"); };
        p.desktop_shows_tray = [this] { return desktop_tray; };
        p.show_refusal = [this](const std::string& text) {
            message = text;
            log.add("message");
        };
        p.log_start = [this] { log.add("log"); };
        p.make_bridge = [this](bool minimized) {
            log.add(minimized ? "bridge minimized" : "bridge");
            if (bridge_throws)
                throw std::runtime_error("no engine");
            Bridge bridge;
            bridge.on_closing = [this] { log.add("on_closing"); };
            return bridge;
        };
        p.base = base.path();
        p.create_window = [this](const platform::WindowOptions& o, platform::ScriptBridge) {
            options = o;
            log.add("window");
            return window;
        };
        // After the user's actions, the loop ends only once the window has gone: from the quit
        // item, or from a close that every closing handler accepted. With `loop_throws`, it throws
        // before waiting.
        p.run_loop = [this](platform::Window&, const platform::RunOptions& o) {
            loop = o;
            log.add("loop");
            during_loop(*this);
            if (loop_throws)
                throw std::runtime_error("loop failed");
            ASSERT_TRUE(window->wait_gone());
        };
        // Returning nullptr stands for a desktop without any tray backend.
        p.load_tray_backend = [this]() -> std::unique_ptr<platform::TrayBackend> {
            if (!tray_available)
                return nullptr;
            auto fake =
                std::make_unique<FakeTrayBackend>(log, tray_shown, tray_hide_throws, tray_on_show);
            backend = fake.get();
            return fake;
        };
        // A failing repair, which must end quietly; it may outlive the run.
        p.fix_autostart = [repairs = repairs] {
            repairs->add("autostart");
            throw std::runtime_error("no task tool");
        };
        return p;
    }

    void run(const std::vector<std::string>& args = {}) {
        Parts p = parts();
        run_client(p, args);
    }
    // The events of the main thread's path, without the tray thread's "tray show".
    std::vector<std::string> main_path() {
        std::vector<std::string> out;
        for (const auto& e : log.list())
            if (!e.starts_with("tray show"))
                out.push_back(e);
        return out;
    }
};

// Quitting from the tray hides the tray, then runs the bridge's on_closing, then releases the
// guard. The repair is awaited separately because it runs apart from the main path. The window
// options give the fixed title, page, size, colour and visibility.
TEST(Startup, QuitFromTheTrayShutsDownInOrder) {
    ClientRun r;
    r.run();
    EXPECT_EQ(r.main_path(), (std::vector<std::string>{"acquire", "log", "bridge", "window", "loop",
                                                       "tray hide", "on_closing", "release"}));
    EXPECT_TRUE(r.repairs->wait_for("autostart"));

    EXPECT_EQ(r.options.title, "ORVANTIX VPN");
    EXPECT_EQ(r.options.page_file, r.base.path() / "ui" / "index.html");
    EXPECT_EQ(r.options.width, 460);
    EXPECT_EQ(r.options.height, 760);
    EXPECT_FALSE(r.options.resizable);
    EXPECT_EQ(r.options.background, "#0a0e13");
    EXPECT_FALSE(r.options.hidden);
}

// A second copy, and a copy whose guard could not be made: neither starts, and only the second
// is told that another copy runs.
TEST(Startup, ACopyWithoutTheGuardShowsWhyAndBuildsNothing) {
    const struct {
        bool desktop_tray;
        const char* failure;
        const char* text;
    } cases[] = {
        {true, "", "ORVANTIX VPN уже запущен. Откройте его через значок в трее."},
        {false, "", "ORVANTIX VPN уже запущен. Откройте его окно на панели задач."},
        {true, "файл в папке сеанса /run/user/1 не создаётся: No space left on device",
         "Не удалось запустить ORVANTIX VPN: файл в папке сеанса /run/user/1 не создаётся: No "
         "space left on device"},
    };
    for (const auto& c : cases) {
        ClientRun r;
        r.guard = {false, c.failure};
        r.desktop_tray = c.desktop_tray;
        r.run();
        EXPECT_EQ(r.log.list(), (std::vector<std::string>{"acquire", "message", "release"}));
        EXPECT_EQ(r.message, c.text);
    }
}

// The real guard over a session folder that cannot hold its file: the dialog names the folder.
TEST(Startup, TheRealGuardsFailureReachesTheDialog) {
    // XDG_RUNTIME_DIR names a regular file, so creating the lock file inside it fails with
    // ENOTDIR. The message then carries the lock file's name, the folder and the strerror text.
    // The log holds only "message" because the real acquire and release record nothing.
    testing::TempDir tmp;
    const std::filesystem::path file = tmp.path() / "not-a-folder";
    std::ofstream(file) << "x";
    testing::ScopedEnv env("XDG_RUNTIME_DIR", file.string());
    ClientRun r;
    Parts p = r.parts();
    const Parts real = system_parts({});
    p.acquire_instance = real.acquire_instance;
    p.release_instance = real.release_instance;
    run_client(p, {});
    EXPECT_EQ(r.message,
              "Не удалось запустить ORVANTIX VPN: файл OrvantixVPN.Client.1.lock в "
              "папке сеанса " +
                  file.string() + " не создаётся: " + std::strerror(ENOTDIR));
    EXPECT_EQ(r.log.list(), std::vector<std::string>{"message"});
}

// With the icon shown, the first close is refused and only hides the window. Open shows it again,
// and Quit ends the run. The hide throws, yet the window stays and the run goes on.
TEST(Startup, ClosingTheWindowHidesItUntilQuit) {
    ClientRun r;
    r.window->hide_throws = true;  // a failed hide still keeps the window
    r.during_loop = [](ClientRun& run) {
        EXPECT_FALSE(run.window->close());
        run.choose(kOpenItem);
        ASSERT_TRUE(run.log.wait_for("window show"));
        run.choose(kQuitItem);
    };
    r.run();
    EXPECT_EQ(r.main_path(),
              (std::vector<std::string>{"acquire", "log", "bridge", "window", "loop", "window hide",
                                        "window show", "tray hide", "on_closing", "release"}));
}

// Only the exact argument "--minimized", at any position, creates the window hidden and asks for a
// minimized bridge; main_path()[2] is the bridge event.
TEST(Startup, MinimizedIsAWholeArgumentAtAnyPosition) {
    const struct {
        std::vector<std::string> args;
        bool hidden;
    } cases[] = {
        {{"--minimized"}, true}, {{"x", "--minimized", "y"}, true}, {{"--minimized=1"}, false},
        {{"-minimized"}, false}, {{"--Minimized"}, false},          {{}, false},
    };
    for (const auto& c : cases) {
        ClientRun r;
        r.run(c.args);
        EXPECT_EQ(r.options.hidden, c.hidden) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.main_path()[2], c.hidden ? "bridge minimized" : "bridge");
    }
}

// When the loop throws, the tray hide, on_closing and release still run in that order, and then
// the exception reaches the caller.
TEST(Startup, AFailedLoopStillShutsDownThenFails) {
    ClientRun r;
    r.loop_throws = true;
    r.during_loop = [](ClientRun&) {};
    EXPECT_THROW(r.run(), std::runtime_error);
    const auto events = r.main_path();
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"tray hide", "on_closing", "release"}));
}

// A throwing tray hide neither stops on_closing and release nor makes the run throw.
TEST(Startup, AFailingTrayStopDoesNotStopTheShutDown) {
    ClientRun r;
    r.tray_hide_throws = true;
    r.run();
    const auto events = r.main_path();
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"tray hide", "on_closing", "release"}));
}

// How the tray stands for each case: no tray at all, an icon the desktop does not show (no
// status-notifier host, no system tray), an icon on show.
enum class Tray { None, NotShown, Shown };

// Tray::None loads no backend at all, while NotShown loads one whose icon the desktop does not
// display.
void set_tray(ClientRun& r, Tray tray) {
    r.tray_available = tray != Tray::None;
    r.tray_on_show = tray == Tray::Shown;
}

// The window's events between the loop's start and the shut-down.
std::vector<std::string> window_events(ClientRun& r) {
    std::vector<std::string> out;
    for (const auto& e : r.main_path())
        if (e.starts_with("window "))
            out.push_back(e);
    return out;
}

// Without a shown icon, the close is accepted at once and nothing hides. A backend that loaded but
// is not shown is still hidden at shut-down, while Tray::None has no tray hide at all.
TEST(Startup, ClosingHidesBehindAShownTrayIconAndQuitsOtherwise) {
    for (const Tray tray : {Tray::NotShown, Tray::None}) {
        SCOPED_TRACE(static_cast<int>(tray));
        ClientRun r;
        set_tray(r, tray);
        r.during_loop = [](ClientRun& run) { EXPECT_TRUE(run.window->close()); };
        r.run();
        // The close itself ends the loop; the shut-down is that of the quit item.
        std::vector<std::string> expected{"acquire", "log", "bridge", "window", "loop"};
        if (tray == Tray::NotShown)
            expected.push_back("tray hide");
        expected.insert(expected.end(), {"on_closing", "release"});
        EXPECT_EQ(r.main_path(), expected);
    }
}

// `shown()` is asked at each close and not kept from the start or from announcements: the first
// close hides the window, and the second, after an unannounced loss of the tray, quits.
TEST(Startup, EachCloseAsksWhetherTheTrayIconShows) {
    ClientRun r;
    set_tray(r, Tray::NotShown);
    r.during_loop = [](ClientRun& run) {
        run.tray_on_show = true;  // a tray came up after the start
        EXPECT_FALSE(run.window->close());
        run.tray_on_show = false;  // and went again, unannounced
        EXPECT_TRUE(run.window->close());
    };
    r.run();
    EXPECT_EQ(window_events(r), (std::vector<std::string>{"window hide"}));
}

// A window hidden behind the tray is minimized when the tray goes, so it stays reachable, and only
// once: after the tray returns and goes again, it is already minimized, not hidden. A window that
// is already shown gets nothing.
TEST(Startup, ATrayGoneWhileTheWindowIsHiddenBringsItBackMinimised) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::function<void(ClientRun&)> user;
        std::vector<std::string> expected;
    } cases[] = {
        {"closed, then the tray goes",
         {},
         [](ClientRun& run) {
             EXPECT_FALSE(run.window->close());
             run.tray_changes(false);
         },
         {"window hide", "window minimize"}},
        {"started hidden, then the tray goes",
         {"--minimized"},
         [](ClientRun& run) { run.tray_changes(false); },
         {"window minimize"}},
        {"shown again first: nothing to bring back",
         {},
         [](ClientRun& run) {
             EXPECT_FALSE(run.window->close());
             run.choose(kOpenItem);
             ASSERT_TRUE(run.log.wait_for("window show"));
             run.tray_changes(false);
         },
         {"window hide", "window show"}},
        {"the tray comes back: the window stays where it is",
         {},
         [](ClientRun& run) {
             EXPECT_FALSE(run.window->close());
             run.tray_changes(false);
             run.tray_changes(true);
             run.tray_changes(false);
         },
         {"window hide", "window minimize"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRun r;
        r.during_loop = [&c](ClientRun& run) {
            c.user(run);
            // The next close follows what is on show now: no tray, so it ends the client.
            EXPECT_TRUE(run.window->close());
        };
        r.run(c.args);
        EXPECT_EQ(window_events(r), c.expected);
    }
}

// --minimized always creates the window hidden. Without a shown icon, it is minimized before the
// loop starts. The loop throws so the run ends without waiting for a close, since `during_loop`
// closes nothing.
TEST(Startup, MinimizedStartsHiddenOnlyBehindAShownTrayIcon) {
    const struct {
        Tray tray;
        std::vector<std::string> expected;
    } cases[] = {
        {Tray::Shown, {}},
        {Tray::NotShown, {"window minimize"}},
        {Tray::None, {"window minimize"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.expected));
        ClientRun r;
        set_tray(r, c.tray);
        r.during_loop = [](ClientRun&) {};
        r.loop_throws = true;
        EXPECT_THROW(r.run({"--minimized"}), std::runtime_error);
        EXPECT_TRUE(r.options.hidden) << "created hidden, shown minimised after";
        EXPECT_EQ(window_events(r), c.expected);
        // Before the loop: nothing shows before it runs.
        const auto events = r.main_path();
        if (!c.expected.empty()) {
            EXPECT_LT(std::find(events.begin(), events.end(), "window minimize"),
                      std::find(events.begin(), events.end(), "loop"));
        }
    }
}

// When making the bridge throws, nothing after it runs, neither the loop nor the tray hide,
// on_closing or release, and the exception reaches the caller.
TEST(Startup, AFailureBeforeTheLoopSkipsTheShutDown) {
    ClientRun r;
    r.bridge_throws = true;
    EXPECT_THROW(r.run(), std::runtime_error);
    EXPECT_EQ(r.log.list(), (std::vector<std::string>{"acquire", "log", "bridge"}));
}

// Without Logo.ico in the base folder, the loop gets no icon and the tray uses its 32x32 fallback.
// With the file, its path goes to the loop and the tray shows the picture's own 16x16 size, read
// from the PNG content despite the .ico name.
TEST(Startup, TheIconIsUsedOnlyWhenItsFileExists) {
    {
        ClientRun r;
        r.run();
        EXPECT_TRUE(r.loop.icon.empty());
        EXPECT_TRUE(r.log.wait_for("tray show 32x32"));  // the fallback image
    }
    {
        ClientRun r;
        const auto icon = r.base.path() / "Logo.ico";
        // A 16 x 16 picture; the reader goes by the content, not the name.
        GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
        gdk_pixbuf_fill(picture, 0x112233ff);
        ASSERT_TRUE(gdk_pixbuf_save(picture, icon.c_str(), "png", nullptr, nullptr));
        g_object_unref(picture);
        r.run();
        EXPECT_EQ(r.loop.icon, icon);
        EXPECT_TRUE(r.log.wait_for("tray show 16x16"));
    }
}

}  // namespace
}  // namespace orvantix::startup
