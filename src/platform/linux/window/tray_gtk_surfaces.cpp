// The two kinds of tray icon over GTK: the indicator library's (status-notifier hosts), loaded
// with dlopen, and GtkStatusIcon (XEmbed trays).
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>

#include <utility>

#include "platform/linux/window/tray_files.h"
#include "platform/linux/window/tray_gtk_surfaces.h"

namespace orvantix::platform::tray_gtk {
namespace {

GdkPixbuf* to_pixbuf(const RgbaImage& image) {
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                              image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pb;
}

}  // namespace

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

// The answer is awaited on the GTK thread, so a watcher that hangs costs at most this long.
constexpr int kWatcherTimeoutMs = 1000;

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

const IndicatorApi* IndicatorApi::load() {
    static const IndicatorApi* api = []() -> const IndicatorApi* {
        void* lib = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            return nullptr;
        auto* a = new IndicatorApi;
        a->new_with_path = reinterpret_cast<New>(dlsym(lib, "app_indicator_new_with_path"));
        a->set_status = reinterpret_cast<SetStatus>(dlsym(lib, "app_indicator_set_status"));
        a->set_title = reinterpret_cast<SetText>(dlsym(lib, "app_indicator_set_title"));
        a->set_menu = reinterpret_cast<SetMenu>(dlsym(lib, "app_indicator_set_menu"));
        a->set_secondary_activate_target =
            reinterpret_cast<SetTarget>(dlsym(lib, "app_indicator_set_secondary_activate_target"));
        if (!a->new_with_path || !a->set_status || !a->set_title || !a->set_menu ||
            !a->set_secondary_activate_target) {
            delete a;
            return nullptr;
        }
        return a;
    }();
    return api;
}

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

// The indicator takes an icon by name from a theme folder, not pixels: the image is written as
// "<name>.png" into a private folder of its own. A status-notifier host cannot tell the library a
// click on the icon from a request for the menu; its middle click runs the default entry.
class IndicatorSurface final : public Surface {
  public:
    explicit IndicatorSurface(const IndicatorApi& api) : api_(api) {}

    void put_up(const IconContent& content, std::function<void()>) override {
        const std::string dir = tray_files::write_icon(content.name, content.image);
        // Should the host go, the library falls back to a status icon and looks for our folder
        // in the theme's search path, reading past the list's end when it is missing; adding it
        // first keeps that search inside the list.
        if (!dir.empty())
            gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
        indicator_ =
            api_.new_with_path(content.name.c_str(), content.name.c_str(),
                               kCategoryApplicationStatus, dir.empty() ? nullptr : dir.c_str());
        api_.set_title(indicator_, content.title.c_str());
        api_.set_menu(indicator_, GTK_MENU(content.menu));
        api_.set_secondary_activate_target(indicator_, content.default_item);
        api_.set_status(indicator_, kStatusActive);
    }

    void take_down() override {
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
    void put_up(const IconContent& content, std::function<void()> activate) override {
        // Not named: naming an icon unrealizes its tray window with a resize under way, whose
        // answer then thaws a window that was never frozen (a GDK critical at every start). The
        // name only sorts icons in some trays.
        GdkPixbuf* pb = to_pixbuf(content.image);
        icon_ = gtk_status_icon_new_from_pixbuf(pb);
        g_object_unref(pb);
        gtk_status_icon_set_title(icon_, content.title.c_str());
        gtk_status_icon_set_tooltip_text(icon_, content.title.c_str());
        activate_ = std::move(activate);
        menu_ = content.menu;
        g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                             auto* self = static_cast<StatusIconSurface*>(data);
                             if (self->activate_)
                                 self->activate_();
                         }),
                         this);
        g_signal_connect(icon_, "popup-menu",
                         G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                             auto* self = static_cast<StatusIconSurface*>(data);
                             if (self->menu_ != nullptr)
                                 gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
                         }),
                         this);
        gtk_status_icon_set_visible(icon_, TRUE);
    }

    ~StatusIconSurface() override { StatusIconSurface::take_down(); }

    void take_down() override {
        if (icon_ == nullptr)
            return;
        g_signal_handlers_disconnect_by_data(icon_, this);
        gtk_status_icon_set_visible(icon_, FALSE);
        g_object_unref(icon_);
        icon_ = nullptr;
        menu_ = nullptr;
    }

    // Embedding follows the tray's answer to the icon; a tray that runs takes the icon soon.
    bool shown() const override {
        return icon_ != nullptr && (gtk_status_icon_is_embedded(icon_) || system_tray_present());
    }

  private:
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::function<void()> activate_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<Surface> make_indicator_surface(const IndicatorApi& api) {
    return std::make_unique<IndicatorSurface>(api);
}

std::unique_ptr<Surface> make_status_icon_surface() {
    return std::make_unique<StatusIconSurface>();
}

}  // namespace orvantix::platform::tray_gtk
