/*
 * Exercises create_tray and the TrayIcon it returns against a fake backend in place of a desktop
 * tray. FakeTray gives the icon a Backend through its loader, records each show call and keeps the
 * item handler, so a test can pick menu entries by index as a user would. Events logs every open,
 * quit and hide callback with the thread it ran on, and lets the test block until a given count is
 * reached. The tests cover the image fallback and decoding, a single start, the shown state, the
 * thread that serves the menu, quit ordering, a stop that does not block, and a missing backend.
 */
#include "shell/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvantix::tray {
namespace {

using namespace std::chrono_literals;

// What happened, in order, across the test thread, the icon's thread and the fake tray.
class Events {
  public:
    void add(const std::string& what) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(what);
            // Thread ids are stored at the same index as their event, so thread_of(i) names the
            // thread that added list()[i].
            threads_.push_back(std::this_thread::get_id());
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once; waiters
        // re-check the count, so an early or spurious wake does no harm.
        changed_.notify_all();
    }
    // Waits until `count` events happened; wide margin for a loaded machine.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Returns false on timeout; callers wrap it in ASSERT_TRUE so a callback that never comes
        // fails the test instead of hanging it.
        return changed_.wait_for(lock, 60s, [&] { return events_.size() >= count; });
    }
    std::vector<std::string> list() {
        std::lock_guard lock(mutex_);
        // Returns a copy taken under the lock, so the caller can inspect it while other threads
        // keep adding.
        return events_;
    }
    std::thread::id thread_of(std::size_t i) {
        std::lock_guard lock(mutex_);
        // at throws std::out_of_range for an index not yet recorded, so call this only after
        // wait_for has covered i.
        return threads_.at(i);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<std::thread::id> threads_;
};

// Records what the icon hands the tray and lets the test choose menu items as a user would.
struct FakeTray {
    struct Shown {
        std::string name;
        platform::RgbaImage image;
        std::string title;
        std::vector<platform::TrayMenuEntry> menu;
    };
    explicit FakeTray(Events& e) : events(e) {}

    Events& events;
    // Makes hide throw after it has logged, to check that the icon swallows backend errors during
    // quit.
    bool hide_throws = false;
    bool on_show = true;  // the desktop's answer to `shown`
    std::vector<Shown> shown;
    // The handler from the latest show call; it stays empty until run_detached has shown the icon.
    platform::TrayBackend::ItemHandler on_item;

    class Backend : public platform::TrayBackend {
      public:
        explicit Backend(FakeTray& fake) : fake_(fake) {}
        void show(const std::string& name, const platform::RgbaImage& image,
                  const std::string& title, const std::vector<platform::TrayMenuEntry>& menu,
                  ItemHandler on_item) override {
            // show logs no event, so Events only ever sees hide, open and quit.
            fake_.shown.push_back({name, image, title, menu});
            fake_.on_item = std::move(on_item);
        }
        void hide() override {
            fake_.events.add("hide");
            if (fake_.hide_throws)
                throw std::runtime_error("tray gone");
        }
        bool shown() const override { return fake_.on_show; }

      private:
        FakeTray& fake_;
    };

    BackendLoader loader() {
        // The lambda captures this, and each Backend refers back to this FakeTray, so the FakeTray
        // must outlive every icon built from the loader.
        return [this] { return std::make_unique<Backend>(*this); };
    }
    // Calls the handler directly on the test thread; calling it before show has stored one throws
    // std::bad_function_call.
    void choose(std::size_t index) { on_item(index); }
};

std::unique_ptr<TrayIcon> make_tray(FakeTray& fake, Events& events, const std::string& path = "",
                                    bool open_throws = false, bool quit_throws = false) {
    // Both callbacks capture events by reference and run on the icon's thread, so events must
    // outlive the icon.
    return create_tray(
        path,
        [&events, open_throws] {
            events.add("open");
            if (open_throws)
                throw std::runtime_error("window gone");
        },
        [&events, quit_throws] {
            events.add("quit");
            if (quit_throws)
                throw std::runtime_error("already quitting");
        },
        fake.loader());
}

void expect_solid(const platform::RgbaImage& image, int w, int h,
                  std::initializer_list<std::uint8_t> rgba) {
    ASSERT_EQ(image.width, w);
    ASSERT_EQ(image.height, h);
    // The size check comes first so the loop below reads only w*h*4 bytes; for 32x32 that is 4096.
    ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(w * h * 4));
    const std::vector<std::uint8_t> px(rgba);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        ASSERT_EQ(image.pixels[i], px[i % 4]) << "byte " << i;
}

TEST(TrayImage, AnythingButAnImageGivesTheOrangeSquare) {
    testing::TempDir dir;
    const auto text = dir.path() / "Logo.ico";
    std::ofstream(text) << "not an icon";
    const auto empty = dir.path() / "empty.ico";
    std::ofstream{empty};
    // An empty path, a missing file, a text file named .ico, a zero-length file and a folder must
    // each still give a non-null icon with the fallback image.
    for (const std::string& path : {std::string(), (dir.path() / "missing.ico").string(),
                                    text.string(), empty.string(), dir.path().string()}) {
        SCOPED_TRACE(path);
        Events events;
        FakeTray fake{events};
        const auto icon = make_tray(fake, events, path);
        ASSERT_NE(icon, nullptr);
        expect_solid(icon->image(), 32, 32, {246, 162, 54, 255});
    }
}

// Writes a w x h image whose pixel (x, y) is (x*8, y*8, 100[, alpha]) with gdk-pixbuf.
void save_pattern(const std::string& path, const char* type, bool alpha, int w, int h) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
    // Rows may be padded, so offsets use the rowstride and not w * n.
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const int n = gdk_pixbuf_get_n_channels(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            guchar* p = px + y * stride + x * n;
            // With the 24x20 size used below, x*8 reaches at most 184 and y*8 at most 152, so
            // neither wraps past 255.
            p[0] = static_cast<guchar>(x * 8);
            p[1] = static_cast<guchar>(y * 8);
            p[2] = 100;
            if (alpha)
                p[3] = static_cast<guchar>(x < w / 2 ? 0 : 128);
        }
    ASSERT_TRUE(gdk_pixbuf_save(pb, path.c_str(), type, nullptr, nullptr)) << path;
    g_object_unref(pb);
}

TEST(TrayImage, IconFilesBecomeRgbaWithTheirOwnPixels) {
    testing::TempDir dir;
    struct Case {
        const char* file;
        const char* type;
        bool alpha;
    };
    // An ICO without alpha, an ICO with alpha and a PNG without alpha.
    for (const Case c : {Case{"rgb.ico", "ico", false}, Case{"rgba.ico", "ico", true},
                         Case{"rgb.png", "png", false}}) {
        SCOPED_TRACE(c.file);
        const std::string path = (dir.path() / c.file).string();
        // The size 24x20 differs from the 32x32 fallback, so a fallback image cannot pass these
        // checks.
        save_pattern(path, c.type, c.alpha, 24, 20);
        Events events;
        FakeTray fake{events};
        const auto icon = make_tray(fake, events, path);
        ASSERT_NE(icon, nullptr);
        const platform::RgbaImage& image = icon->image();
        ASSERT_EQ(image.width, 24);
        ASSERT_EQ(image.height, 20);
        ASSERT_EQ(image.pixels.size(), 24u * 20u * 4u);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 24; ++x) {
                // The result is packed row by row with no padding: pixel (x, y) starts at byte
                // (y*24 + x)*4, so (1, 2) starts at byte 196.
                const std::uint8_t* p = &image.pixels[(y * 24 + x) * 4];
                // A file without alpha must come back opaque; with alpha, the left half (x < 12)
                // must be 0 and the right half 128, as save_pattern wrote it.
                const int a = c.alpha ? (x < 12 ? 0 : 128) : 255;
                ASSERT_EQ(p[3], a) << x << "," << y;
                if (a != 0) {  // a fully transparent pixel's colour is the encoder's business
                    ASSERT_EQ(p[0], x * 8) << x << "," << y;
                    ASSERT_EQ(p[1], y * 8) << x << "," << y;
                    ASSERT_EQ(p[2], 100) << x << "," << y;
                }
            }
    }
}

TEST(Tray, IsBuiltStoppedWithItsNameTitleAndMenu) {
    Events events;
    FakeTray fake{events};
    auto icon = make_tray(fake, events);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->name(), "orvantix_vpn");
    EXPECT_EQ(icon->title(), "ORVANTIX VPN");
    ASSERT_EQ(icon->menu().size(), 2u);
    // Building the icon calls no backend show.
    EXPECT_TRUE(fake.shown.empty()) << "nothing shows before the caller starts it";

    icon->run_detached();
    // Checked right after run_detached returns, without waiting, so show has already happened by
    // then.
    ASSERT_EQ(fake.shown.size(), 1u);
    const FakeTray::Shown& s = fake.shown[0];
    EXPECT_EQ(s.name, "orvantix_vpn");
    EXPECT_EQ(s.title, "ORVANTIX VPN");
    // The path is empty, so the fallback image is what reaches the backend.
    expect_solid(s.image, 32, 32, {246, 162, 54, 255});
    ASSERT_EQ(s.menu.size(), 2u);
    EXPECT_EQ(s.menu[0].text, "Открыть ORVANTIX VPN");
    // Entry 0 is the default item; the other tests show that index 0 runs open and index 1 runs
    // quit.
    EXPECT_TRUE(s.menu[0].is_default);
    EXPECT_EQ(s.menu[1].text, "Выход");
    EXPECT_FALSE(s.menu[1].is_default);

    icon->run_detached();
    EXPECT_EQ(fake.shown.size(), 1u) << "a second start does nothing";
}

TEST(Tray, IsOnShowOnlyWhileRunningAndWhenTheDesktopSaysSo) {
    for (const bool desktop : {true, false}) {
        SCOPED_TRACE(desktop);
        Events events;
        FakeTray fake{events};
        fake.on_show = desktop;
        auto icon = make_tray(fake, events);
        // shown() must be true only between the start and the stop, and then only when the
        // backend's own shown() says so.
        EXPECT_FALSE(icon->shown()) << "before the start";
        icon->run_detached();
        EXPECT_EQ(icon->shown(), desktop);
        icon->stop();
        EXPECT_FALSE(icon->shown()) << "after the stop";
    }
}

TEST(Tray, OpenRunsOffTheCallersThreadAndSurvivesItsErrors) {
    Events events;
    FakeTray fake{events};
    auto icon = make_tray(fake, events, "", /*open_throws=*/true);
    icon->run_detached();
    // The handler runs on the test thread, yet the open callback is seen on another thread, so the
    // icon passes the action off.
    fake.choose(0);
    ASSERT_TRUE(events.wait_for(1));
    fake.choose(0);
    // The second choice comes only after the first open has run, so the thrown error has not ended
    // the menu thread.
    ASSERT_TRUE(events.wait_for(2));
    EXPECT_EQ(events.list(), (std::vector<std::string>{"open", "open"}));
    EXPECT_NE(events.thread_of(0), std::this_thread::get_id());
    EXPECT_EQ(events.thread_of(0), events.thread_of(1)) << "one thread serves the menu";
}

TEST(Tray, QuitStopsTheIconFirstAndSwallowsEveryError) {
    struct Case {
        bool hide_throws;
        bool quit_throws;
    };
    // In turn: nothing throws, hide throws, and the quit callback throws.
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(std::to_string(c.hide_throws) + std::to_string(c.quit_throws));
        Events events;
        FakeTray fake{events};
        fake.hide_throws = c.hide_throws;
        auto icon = make_tray(fake, events, "", false, c.quit_throws);
        icon->run_detached();
        fake.choose(1);
        ASSERT_TRUE(events.wait_for(2));
        // hide before quit: choosing quit stops the icon before the quit callback runs.
        EXPECT_EQ(events.list(), (std::vector<std::string>{"hide", "quit"}));

        // The shut-down stops it again from the main thread: nothing more happens.
        EXPECT_NO_THROW(icon->stop());
        // The fake still holds the handler, so this choice reaches the icon after it has stopped,
        // and it must log nothing.
        fake.choose(0);
        icon.reset();  // joins the icon's thread: any queued open would have run by now
        EXPECT_EQ(events.list(), (std::vector<std::string>{"hide", "quit"}));
    }
}

TEST(Tray, StopNeverWaitsForTheRunningAction) {
    Events events;
    FakeTray fake{events};
    std::promise<void> release;
    // The shared future keeps the open callback blocked on the icon's thread until the test
    // releases it.
    std::shared_future<void> released = release.get_future().share();
    auto icon = create_tray(
        "",
        [&] {
            events.add("open");
            released.wait();
        },
        [&] { events.add("quit"); }, fake.loader());
    icon->run_detached();
    fake.choose(0);
    ASSERT_TRUE(events.wait_for(1));
    fake.choose(1);  // queued behind the blocked action, dropped by the stop

    // Were stop to join the icon's thread, this would hang: the action waits for us.
    icon->stop();
    // Released only after stop has returned; reset then joins the icon's thread.
    release.set_value();
    icon.reset();
    // The stop logged hide, and the queued quit never ran.
    EXPECT_EQ(events.list(), (std::vector<std::string>{"open", "hide"}));
}

TEST(Tray, NoTrayGivesNoIcon) {
    Events events;
    // A loader that returns null and one that throws must both make create_tray return nullptr,
    // not propagate the error.
    const BackendLoader loaders[] = {
        [] { return std::unique_ptr<platform::TrayBackend>(); },
        []() -> std::unique_ptr<platform::TrayBackend> { throw std::runtime_error("no dlopen"); },
    };
    for (const BackendLoader& load : loaders)
        EXPECT_EQ(create_tray(
                      "", [] {}, [] {}, load),
                  nullptr);
}

}  // namespace
}  // namespace orvantix::tray
