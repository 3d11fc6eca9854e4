// The real tray back end's answer to whether the desktop shows its icon, under the test display
// (no system tray there) and a private session bus, where a status-notifier watcher of the test's
// own comes and goes and says whether a host is registered; and its announcements as a system tray
// of the test's own comes and goes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/tray_backend.h"
#include "support/notifier_watcher_xml.h"

// Last: Xlib's macros (None, Status, ...) clash with the names of the headers above.
#include <gdk/gdkx.h>

namespace orvantix::platform {
namespace {

// A session bus of the test's own: dbus-daemon, ended by its id.
class PrivateBus {
  public:
    PrivateBus() {
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
        int out = -1;
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(
                nullptr, const_cast<char**>(argv), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                nullptr, &pid_, nullptr, &out, nullptr, &error)) {
            g_clear_error(&error);
            return;
        }
        FILE* stream = fdopen(out, "r");
        char line[512] = {};
        if (stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr) {
            address_ = line;
            while (!address_.empty() && address_.back() == '\n')
                address_.pop_back();
        }
        if (stream != nullptr)
            std::fclose(stream);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

  private:
    GPid pid_ = 0;
    std::string address_;
};

// The watcher on a connection of its own, served by a thread with its own main context: the
// tray asks it from the GTK thread and blocks until it answers. The name goes with it.
class Watcher {
  public:
    Watcher(const std::string& address, bool host) : host_(host) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, &ready] { serve(address, ready); });
        up_ = started.get();
    }
    ~Watcher() {
        if (loop_ != nullptr)
            g_main_context_invoke(
                context_,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        thread_.join();
    }
    bool up() const { return up_; }
    void set_host(bool host) { host_ = host; }

  private:
    void serve(const std::string& address, std::promise<bool>& ready) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(testing::kNotifierWatcherXml, nullptr);
        const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
        bool owned = false;
        if (bus != nullptr && node != nullptr &&
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr) != 0) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;  // the primary owner
                g_variant_unref(reply);
            }
        }
        if (owned)
            loop_ = g_main_loop_new(context_, FALSE);
        ready.set_value(owned);
        if (owned) {
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
        }
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node != nullptr)
            g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError**, gpointer self) {
        const std::string property = name;
        if (property == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(static_cast<Watcher*>(self)->host_.load());
        if (property == "ProtocolVersion")
            return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    std::atomic<bool> host_;
    bool up_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

TEST(TrayShown, FollowsTheStatusNotifierHostOnTheSessionBus) {
#if defined(__SANITIZE_ADDRESS__)
    // GTK and D-Bus keep allocations for the life of the process, by design.
    __lsan::ScopedDisabler gtk_keeps_its_memory;
#endif
    PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon cannot run here";
    // Before anything in this process reaches the session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    std::unique_ptr<TrayBackend> tray = load_tray_backend();
    ASSERT_NE(tray, nullptr);
    EXPECT_FALSE(tray->shown()) << "before it is put up";

    tray->show("orvantix_vpn", solid_rgba_image(32, 32, 246, 162, 54, 255), "ORVANTIX VPN",
               {{"Открыть ORVANTIX VPN", true}, {"Выход", false}}, [](std::size_t) {});
    EXPECT_FALSE(tray->shown()) << "no watcher, no system tray";
    {
        Watcher watcher(bus.address(), false);
        ASSERT_TRUE(watcher.up());
        EXPECT_FALSE(tray->shown()) << "a watcher without a host";
        EXPECT_FALSE(desktop_shows_tray());
        watcher.set_host(true);
        EXPECT_TRUE(tray->shown()) << "a host came";
        EXPECT_TRUE(desktop_shows_tray()) << "what a second copy asks";
        watcher.set_host(false);
        EXPECT_FALSE(tray->shown()) << "the host went";
        watcher.set_host(true);
        tray->hide();
        EXPECT_FALSE(tray->shown()) << "taken down";
        tray->show("orvantix_vpn", solid_rgba_image(32, 32, 246, 162, 54, 255), "ORVANTIX VPN",
                   {{"Выход", true}}, [](std::size_t) {});
        EXPECT_TRUE(tray->shown()) << "up again";
    }
    EXPECT_FALSE(tray->shown()) << "the watcher left the bus";
    tray->hide();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Serves the GTK loop until `done` holds; false after a minute without.
template <typename Done>
bool serve_until(Done done) {
    bool late = false;
    const guint timer = g_timeout_add_seconds(
        60,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    while (!done() && !late)
        g_main_context_iteration(nullptr, TRUE);
    if (!late)
        g_source_remove(timer);
    return done();
}

// Also what a second copy asks of the desktop before it words its box.
TEST(TrayShown, IsAnnouncedAsASystemTrayComesAndGoes) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler gtk_keeps_its_memory;
#endif
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display))
        GTEST_SKIP() << "not an X display";
    std::unique_ptr<TrayBackend> tray = load_tray_backend();
    ASSERT_NE(tray, nullptr);
    std::vector<bool> announced;
    tray->on_shown_changed([&](bool shown) { announced.push_back(shown); });
    tray->show("orvantix_vpn", solid_rgba_image(32, 32, 246, 162, 54, 255), "ORVANTIX VPN",
               {{"Открыть ORVANTIX VPN", true}, {"Выход", false}}, [](std::size_t) {});
    ASSERT_FALSE(tray->shown());
    EXPECT_FALSE(desktop_shows_tray());

    // A tray manager of the test's own: it holds the screen's selection and embeds nothing.
    Display* x = gdk_x11_display_get_xdisplay(display);
    const Window manager = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection =
        XInternAtom(x, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x))).c_str(), False);
    XSetSelectionOwner(x, selection, manager, CurrentTime);
    XFlush(x);
    EXPECT_TRUE(serve_until([&] { return announced.size() == 1; }));
    EXPECT_TRUE(tray->shown());
    EXPECT_TRUE(desktop_shows_tray()) << "what a second copy asks";

    XDestroyWindow(x, manager);  // the tray goes, and the selection with it
    XFlush(x);
    EXPECT_TRUE(serve_until([&] { return announced.size() == 2; }));
    EXPECT_FALSE(tray->shown());
    EXPECT_FALSE(desktop_shows_tray());
    EXPECT_EQ(announced, (std::vector<bool>{true, false}));

    tray->hide();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace
}  // namespace orvantix::platform
