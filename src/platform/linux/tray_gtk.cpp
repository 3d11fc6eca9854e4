// Two tray surfaces over GTK: the indicator library (StatusNotifier hosts), loaded with dlopen,
// while a host is registered, and GtkStatusIcon (XEmbed trays) otherwise. Every GTK call runs on
// the thread that made the back end, which is the thread of the GTK loop.
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/tray_files.h"
#include "platform/tray_backend.h"

namespace orvantix::platform {
namespace {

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

GdkPixbuf* to_pixbuf(const RgbaImage& image) {
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                              image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pb;
}

// An XEmbed system tray runs on the display: its manager owns the screen's tray selection.
std::string tray_selection(GdkDisplay* display) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    G_GNUC_END_IGNORE_DEPRECATIONS
    return "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
}

bool system_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return false;
    return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                              gdk_x11_get_xatom_by_name_for_display(
                                  display, tray_selection(display).c_str())) != None;
}

// The status-notifier watcher on the session bus knows a host that shows indicator icons. The
// answer is awaited on the GTK thread, so a watcher that hangs costs at most this long.
constexpr int kWatcherTimeoutMs = 1000;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

bool notifier_host_registered() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);  // no watcher: no host
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

// The indicator library's entry points, looked up once; the library stays loaded, since GObject
// types it registered cannot be unloaded.
struct IndicatorApi {
    using New = void* (*)(const char*, const char*, int, const char*);
    using SetStatus = void (*)(void*, int);
    using SetText = void (*)(void*, const char*);
    using SetMenu = void (*)(void*, GtkMenu*);
    using SetTarget = void (*)(void*, GtkWidget*);
    New new_with_path = nullptr;
    SetStatus set_status = nullptr;
    SetText set_title = nullptr;
    SetMenu set_menu = nullptr;
    SetTarget set_secondary_activate_target = nullptr;

    static const IndicatorApi* load() {
        static const IndicatorApi* api = []() -> const IndicatorApi* {
            void* lib = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr)
                return nullptr;
            auto* a = new IndicatorApi;
            a->new_with_path = reinterpret_cast<New>(dlsym(lib, "app_indicator_new_with_path"));
            a->set_status = reinterpret_cast<SetStatus>(dlsym(lib, "app_indicator_set_status"));
            a->set_title = reinterpret_cast<SetText>(dlsym(lib, "app_indicator_set_title"));
            a->set_menu = reinterpret_cast<SetMenu>(dlsym(lib, "app_indicator_set_menu"));
            a->set_secondary_activate_target = reinterpret_cast<SetTarget>(
                dlsym(lib, "app_indicator_set_secondary_activate_target"));
            if (!a->new_with_path || !a->set_status || !a->set_title || !a->set_menu ||
                !a->set_secondary_activate_target) {
                delete a;
                return nullptr;
            }
            return a;
        }();
        return api;
    }
};

struct GuiState;

// One kind of tray icon; all calls run on the GTK thread, and the menu exists between put_up and
// take_down.
class Surface {
  public:
    virtual ~Surface() = default;
    virtual void put_up(GuiState& state) = 0;
    virtual void take_down(GuiState& state) = 0;
    // Whether the desktop shows the icon that is up.
    virtual bool shown() const = 0;
};

std::unique_ptr<Surface> make_surface(const IndicatorApi* indicator);

// What lives on the GTK thread. Shared with the posted tasks and the watches, so a back end
// dropped before its tasks ran leaves them something to work on.
struct GuiState {
    const IndicatorApi* indicator_api = nullptr;  // null without the library
    std::unique_ptr<Surface> surface;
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
        surface = make_surface(surface_kind);
        surface->put_up(*this);
    }
    void take_down() {
        if (surface) {
            surface->take_down(*this);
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
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { recheck_held(data); },
        [](GDBusConnection*, const gchar*, gpointer data) { recheck_held(data); }, hold(self),
        drop);
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr)
        host_signals = g_dbus_connection_signal_subscribe(
            bus, nullptr, kWatcherName, nullptr, "/StatusNotifierWatcher", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer data) { recheck_held(data); },
            hold(self), drop);
    // The system tray: its manager takes or gives up the screen's tray selection.
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        tray_owner = gtk_clipboard_get_for_display(
            display, gdk_atom_intern(tray_selection(display).c_str(), FALSE));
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

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

// The indicator takes an icon by name from a theme folder, not pixels: the image is written as
// "<name>.png" into a private folder of its own. A status-notifier host cannot tell the library a
// click on the icon from a request for the menu; its middle click runs the default entry.
class IndicatorSurface final : public Surface {
  public:
    explicit IndicatorSurface(const IndicatorApi& api) : api_(api) {}

    void put_up(GuiState& state) override {
        const std::string dir = tray_files::write_icon(state.name, state.image);
        // Should the host go, the library falls back to a status icon and looks for our folder
        // in the theme's search path, reading past the list's end when it is missing; adding it
        // first keeps that search inside the list.
        if (!dir.empty())
            gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
        indicator_ =
            api_.new_with_path(state.name.c_str(), state.name.c_str(), kCategoryApplicationStatus,
                               dir.empty() ? nullptr : dir.c_str());
        api_.set_title(indicator_, state.title.c_str());
        api_.set_menu(indicator_, GTK_MENU(state.menu));
        api_.set_secondary_activate_target(indicator_, state.items[state.default_index()]);
        api_.set_status(indicator_, kStatusActive);
    }

    void take_down(GuiState&) override {
        if (indicator_ != nullptr) {
            api_.set_status(indicator_, kStatusPassive);
            g_object_unref(indicator_);
            indicator_ = nullptr;
        }
        tray_files::discard();
    }

    // With no status-notifier host the library shows its icon in a system tray instead.
    bool shown() const override {
        return indicator_ != nullptr && (notifier_host_registered() || system_tray_present());
    }

  private:
    const IndicatorApi& api_;
    void* indicator_ = nullptr;
};

// GtkStatusIcon is deprecated in GTK 3 but is the one tray that XEmbed desktops still show.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIconSurface final : public Surface {
  public:
    void put_up(GuiState& state) override {
        // Not named: naming an icon unrealizes its tray window with a resize under way, whose
        // answer then thaws a window that was never frozen (a GDK critical at every start). The
        // name only sorts icons in some trays.
        GdkPixbuf* pb = to_pixbuf(state.image);
        icon_ = gtk_status_icon_new_from_pixbuf(pb);
        g_object_unref(pb);
        gtk_status_icon_set_title(icon_, state.title.c_str());
        gtk_status_icon_set_tooltip_text(icon_, state.title.c_str());
        g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                             auto* s = static_cast<GuiState*>(data);
                             s->choose(s->default_index());
                         }),
                         &state);
        g_signal_connect(icon_, "popup-menu",
                         G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                             auto* s = static_cast<GuiState*>(data);
                             if (s->menu != nullptr)
                                 gtk_menu_popup_at_pointer(GTK_MENU(s->menu), nullptr);
                         }),
                         &state);
        gtk_status_icon_set_visible(icon_, TRUE);
    }

    void take_down(GuiState& state) override {
        if (icon_ == nullptr)
            return;
        g_signal_handlers_disconnect_by_data(icon_, &state);
        gtk_status_icon_set_visible(icon_, FALSE);
        g_object_unref(icon_);
        icon_ = nullptr;
    }

    // Embedding follows the tray's answer to the icon; a tray that runs takes the icon soon.
    bool shown() const override {
        return icon_ != nullptr && (gtk_status_icon_is_embedded(icon_) || system_tray_present());
    }

  private:
    GtkStatusIcon* icon_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

std::unique_ptr<Surface> make_surface(const IndicatorApi* indicator) {
    if (indicator != nullptr)
        return std::make_unique<IndicatorSurface>(*indicator);
    return std::make_unique<StatusIconSurface>();
}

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
