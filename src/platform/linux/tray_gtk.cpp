// Two tray back ends over GTK: the indicator library (StatusNotifier hosts), loaded with dlopen,
// and GtkStatusIcon (XEmbed trays) when the library is missing. Every GTK call runs on the
// thread that made the back end, which is the thread of the GTK loop.
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
bool system_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    G_GNUC_END_IGNORE_DEPRECATIONS
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                              gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) !=
           None;
}

// The status-notifier watcher on the session bus knows a host that shows indicator icons. The
// answer is awaited on the GTK thread, so a watcher that hangs costs at most this long.
constexpr int kWatcherTimeoutMs = 1000;

bool notifier_host_registered() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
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

struct GuiState;

// One kind of tray icon; all calls run on the GTK thread, and the menu exists between put_up and
// take_down.
class Surface {
  public:
    virtual ~Surface() = default;
    virtual void put_up(GuiState& state, const std::string& name, const RgbaImage& image,
                        const std::string& title) = 0;
    virtual void take_down(GuiState& state) = 0;
    // Whether the desktop shows the icon that is up.
    virtual bool shown() const = 0;
};

// What lives on the GTK thread. Shared with the posted tasks, so a back end dropped before its
// tasks ran leaves them something to work on.
struct GuiState {
    std::unique_ptr<Surface> surface;
    std::vector<TrayMenuEntry> entries;
    TrayBackend::ItemHandler on_item;
    GtkWidget* menu = nullptr;
    std::vector<GtkWidget*> items;
    bool shown = false;

    // Index of a menu item as its signal's user data.
    struct ItemRef {
        GuiState* state;
        std::size_t index;
    };
    std::vector<std::unique_ptr<ItemRef>> refs;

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
    }
};

class GtkTray final : public TrayBackend {
  public:
    explicit GtkTray(std::unique_ptr<Surface> surface) : gui_(std::this_thread::get_id()) {
        state_->surface = std::move(surface);
    }
    ~GtkTray() override { GtkTray::hide(); }

    void show(const std::string& name, const RgbaImage& image, const std::string& title,
              const std::vector<TrayMenuEntry>& menu, ItemHandler on_item) override {
        on_gui_thread(gui_,
                      [state = state_, name, image, title, menu, on_item = std::move(on_item)] {
                          if (state->shown)
                              return;
                          state->entries = menu;
                          state->on_item = on_item;
                          state->build_menu();
                          state->shown = true;
                          state->surface->put_up(*state, name, image, title);
                      });
    }

    void hide() override {
        on_gui_thread(gui_, [state = state_] {
            if (!state->shown)
                return;
            state->shown = false;
            state->surface->take_down(*state);
            state->destroy_menu();
        });
    }

    bool shown() const override {
        if (std::this_thread::get_id() != gui_)
            throw std::logic_error("the tray is asked on the GUI thread only");
        return state_->shown && state_->surface->shown();
    }

  private:
    std::thread::id gui_;
    std::shared_ptr<GuiState> state_ = std::make_shared<GuiState>();
};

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

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

// The indicator takes an icon by name from a theme folder, not pixels: the image is written as
// "<name>.png" into a private folder of its own.
class IndicatorSurface final : public Surface {
  public:
    explicit IndicatorSurface(const IndicatorApi& api) : api_(api) {}

    void put_up(GuiState& state, const std::string& name, const RgbaImage& image,
                const std::string& title) override {
        std::string dir_template = std::string(g_get_user_runtime_dir()) + "/orvantix-tray-XXXXXX";
        if (g_mkdtemp_full(dir_template.data(), 0700) != nullptr) {
            dir_ = dir_template;
            file_ = dir_ + "/" + name + ".png";
            GdkPixbuf* pb = to_pixbuf(image);
            if (!gdk_pixbuf_save(pb, file_.c_str(), "png", nullptr, nullptr))
                file_.clear();
            g_object_unref(pb);
        }
        // With no status-notifier host the library falls back to a status icon and looks for our
        // folder in the theme's search path, reading past the list's end when it is missing;
        // adding it first keeps that search inside the list.
        if (!dir_.empty())
            gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir_.c_str());
        indicator_ = api_.new_with_path(name.c_str(), name.c_str(), kCategoryApplicationStatus,
                                        dir_.empty() ? nullptr : dir_.c_str());
        api_.set_title(indicator_, title.c_str());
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
        if (!file_.empty())
            g_unlink(file_.c_str());
        if (!dir_.empty())
            g_rmdir(dir_.c_str());
        file_.clear();
        dir_.clear();
    }

    // With no status-notifier host the library shows its icon in a system tray instead.
    bool shown() const override {
        return indicator_ != nullptr && (notifier_host_registered() || system_tray_present());
    }

  private:
    const IndicatorApi& api_;
    void* indicator_ = nullptr;
    std::string dir_;
    std::string file_;
};

// GtkStatusIcon is deprecated in GTK 3 but is the one tray that XEmbed desktops still show.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIconSurface final : public Surface {
  public:
    void put_up(GuiState& state, const std::string& name, const RgbaImage& image,
                const std::string& title) override {
        GdkPixbuf* pb = to_pixbuf(image);
        icon_ = gtk_status_icon_new_from_pixbuf(pb);
        g_object_unref(pb);
        gtk_status_icon_set_name(icon_, name.c_str());
        gtk_status_icon_set_title(icon_, title.c_str());
        gtk_status_icon_set_tooltip_text(icon_, title.c_str());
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

}  // namespace

std::unique_ptr<TrayBackend> load_tray_backend() {
    if (gdk_display_get_default() == nullptr)
        return nullptr;
    if (const IndicatorApi* api = IndicatorApi::load())
        return std::make_unique<GtkTray>(std::make_unique<IndicatorSurface>(*api));
    return std::make_unique<GtkTray>(std::make_unique<StatusIconSurface>());
}

}  // namespace orvantix::platform
