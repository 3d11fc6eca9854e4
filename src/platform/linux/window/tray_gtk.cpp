// The tray back end over GTK: the icon of the kind the desktop shows, its menu, and the watches
// that follow status-notifier hosts and system trays as they come and go. Every GTK call runs on
// the thread that made the back end, which is the thread of the GTK loop.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/window/tray_files.h"
#include "platform/linux/window/tray_gtk_surfaces.h"
#include "platform/tray_backend.h"

namespace orvantix::platform {
namespace {

using tray_gtk::IndicatorApi;
using tray_gtk::notifier_host_registered;
using tray_gtk::system_tray_present;

// Runs `fn` on the GTK thread: at once when called there, else from an idle source of the
// default main context, whose loop the window host runs.
void on_gui_thread(std::thread::id gui, std::function<void()> fn) {
    if (std::this_thread::get_id() == gui) {
        fn();
        return;
    }
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // A tray that cannot be drawn leaves the window working.
            }
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What lives on the GTK thread. Shared with the posted tasks and the watches, so a back end
// dropped before its tasks ran leaves them something to work on.
struct GuiState {
    const IndicatorApi* indicator_api = nullptr;  // null without the library
    std::unique_ptr<tray_gtk::Surface> surface;
    const IndicatorApi* surface_kind = nullptr;  // the indicator, or null for the status icon
    std::string name;
    RgbaImage image;
    std::string title;
    std::vector<TrayMenuEntry> entries;
    TrayBackend::ItemHandler on_item;
    TrayBackend::ShownHandler on_shown;
    bool reported = false;  // the last answer handed to on_shown
    GtkWidget* menu = nullptr;
    std::vector<GtkWidget*> items;
    bool shown = false;

    // Index of a menu item as its signal's user data.
    struct ItemRef {
        GuiState* state;
        std::size_t index;
    };
    std::vector<std::unique_ptr<ItemRef>> refs;

    // The watches of the session bus and of the display, undone by `unwatch`.
    GDBusConnection* bus = nullptr;
    guint name_watch = 0;
    guint host_signals = 0;
    GtkClipboard* tray_owner = nullptr;
    gulong tray_owner_handler = 0;

    void choose(std::size_t index) const {
        if (shown && on_item)
            on_item(index);
    }
    std::size_t default_index() const {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].is_default)
                return i;
        return 0;
    }

    // A system tray without a status-notifier host gets the status icon, which tells a click on
    // the icon (the default entry) from a request for the menu; otherwise the indicator, which
    // registers as soon as a host comes.
    const IndicatorApi* wanted_kind() const {
        if (indicator_api == nullptr)
            return nullptr;
        return notifier_host_registered() || !system_tray_present() ? indicator_api : nullptr;
    }

    void put_up() {
        build_menu();
        surface_kind = wanted_kind();
        surface = surface_kind != nullptr ? tray_gtk::make_indicator_surface(*surface_kind)
                                          : tray_gtk::make_status_icon_surface();
        surface->put_up(
            {name, image, title, menu, items.empty() ? nullptr : items[default_index()]},
            [this] { choose(default_index()); });
    }
    void take_down() {
        if (surface) {
            surface->take_down();
            surface.reset();
        }
        destroy_menu();
    }

    // A host or a tray came or went: the fitting surface goes up, and a change of the answer is
    // handed on.
    void recheck() {
        if (!shown)
            return;
        if (wanted_kind() != surface_kind) {
            take_down();
            put_up();
        }
        const bool now = surface->shown();
        if (now != reported) {
            reported = now;
            if (on_shown)
                on_shown(now);
        }
    }

    void build_menu() {
        menu = gtk_menu_new();
        g_object_ref_sink(menu);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            GtkWidget* item = gtk_menu_item_new_with_label(entries[i].text.c_str());
            refs.push_back(std::make_unique<ItemRef>(ItemRef{this, i}));
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                 auto* ref = static_cast<ItemRef*>(data);
                                 ref->state->choose(ref->index);
                             }),
                             refs.back().get());
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
            items.push_back(item);
        }
        gtk_widget_show_all(menu);
    }
    void destroy_menu() {
        if (menu == nullptr)
            return;
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        menu = nullptr;
        items.clear();
        refs.clear();
    }

    void watch(const std::shared_ptr<GuiState>& self);
    void unwatch();
};

// The watches' user data: a reference to the state, dropped with the watch.
gpointer hold(const std::shared_ptr<GuiState>& state) {
    return new std::shared_ptr<GuiState>(state);
}
void drop(gpointer data) {
    delete static_cast<std::shared_ptr<GuiState>*>(data);
}
void recheck_held(gpointer data) {
    try {
        (*static_cast<std::shared_ptr<GuiState>*>(data))->recheck();
    } catch (...) {
        // A tray that cannot be asked is left as it was.
    }
}

void GuiState::watch(const std::shared_ptr<GuiState>& self) {
    // The watcher coming or going, and its hosts registering or leaving.
    name_watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, tray_gtk::kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { recheck_held(data); },
        [](GDBusConnection*, const gchar*, gpointer data) { recheck_held(data); }, hold(self),
        drop);
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr)
        host_signals = g_dbus_connection_signal_subscribe(
            bus, nullptr, tray_gtk::kWatcherName, nullptr, "/StatusNotifierWatcher", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer data) { recheck_held(data); },
            hold(self), drop);
    // The system tray: its manager takes or gives up the screen's tray selection.
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        tray_owner = gtk_clipboard_get_for_display(
            display, gdk_atom_intern(tray_gtk::tray_selection(display).c_str(), FALSE));
        tray_owner_handler = g_signal_connect_data(
            tray_owner, "owner-change",
            G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer data) { recheck_held(data); }),
            hold(self), [](gpointer data, GClosure*) { drop(data); }, GConnectFlags{});
    }
}

void GuiState::unwatch() {
    if (name_watch != 0)
        g_bus_unwatch_name(name_watch);
    name_watch = 0;
    if (bus != nullptr) {
        if (host_signals != 0)
            g_dbus_connection_signal_unsubscribe(bus, host_signals);
        g_object_unref(bus);
    }
    host_signals = 0;
    bus = nullptr;
    if (tray_owner != nullptr && tray_owner_handler != 0)
        g_signal_handler_disconnect(tray_owner, tray_owner_handler);
    tray_owner = nullptr;
    tray_owner_handler = 0;
}

class GtkTray final : public TrayBackend {
  public:
    explicit GtkTray(const IndicatorApi* indicator) : gui_(std::this_thread::get_id()) {
        state_->indicator_api = indicator;
        state_->watch(state_);
    }
    ~GtkTray() override {
        GtkTray::hide();
        // The watches hold the state; undoing them on the GTK thread lets it go.
        on_gui_thread(gui_, [state = state_] { state->unwatch(); });
    }

    void show(const std::string& name, const RgbaImage& image, const std::string& title,
              const std::vector<TrayMenuEntry>& menu, ItemHandler on_item) override {
        on_gui_thread(gui_,
                      [state = state_, name, image, title, menu, on_item = std::move(on_item)] {
                          if (state->shown)
                              return;
                          state->name = name;
                          state->image = image;
                          state->title = title;
                          state->entries = menu;
                          state->on_item = on_item;
                          state->shown = true;
                          state->put_up();
                          state->reported = state->surface->shown();
                      });
    }

    void hide() override {
        on_gui_thread(gui_, [state = state_] {
            if (!state->shown)
                return;
            state->shown = false;
            state->take_down();
        });
    }

    bool shown() const override {
        if (std::this_thread::get_id() != gui_)
            throw std::logic_error("the tray is asked on the GUI thread only");
        // A host registered just now gets the indicator as soon as its signal is served.
        return state_->shown && (state_->surface->shown() ||
                                 (state_->indicator_api != nullptr && notifier_host_registered()));
    }

    void on_shown_changed(ShownHandler handler) override {
        on_gui_thread(
            gui_, [state = state_, handler = std::move(handler)] { state->on_shown = handler; });
    }

  private:
    std::thread::id gui_;
    std::shared_ptr<GuiState> state_ = std::make_shared<GuiState>();
};

}  // namespace

std::unique_ptr<TrayBackend> load_tray_backend() {
    if (gdk_display_get_default() == nullptr)
        return nullptr;
    tray_files::sweep();
    return std::make_unique<GtkTray>(IndicatorApi::load());
}

bool desktop_shows_tray() {
    if (gtk_init_check(nullptr, nullptr) == FALSE)
        return false;
    return system_tray_present() || (IndicatorApi::load() != nullptr && notifier_host_registered());
}

void discard_tray_files() {
    tray_files::discard();
}

}  // namespace orvantix::platform
