// Inside the GTK tray: the two kinds of icon (the indicator library's, GTK's status icon) and
// the questions to the desktop about what shows them. Every call runs on the GTK thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/rgba_image.h"

namespace orvantix::platform::tray_gtk {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The name of the screen's system-tray selection, which an XEmbed tray's manager owns.
std::string tray_selection(GdkDisplay* display);
// Whether a system tray runs on the display.
bool system_tray_present();
// Whether the status-notifier watcher on the session bus knows a host that shows indicator icons.
bool notifier_host_registered();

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

    // Null when the library or one of its entry points is missing.
    static const IndicatorApi* load();
};

// What an icon shows.
struct IconContent {
    std::string name;
    RgbaImage image;
    std::string title;
    GtkWidget* menu = nullptr;          // lives while the icon is up
    GtkWidget* default_item = nullptr;  // the entry a click on the icon runs
};

// One kind of tray icon.
class Surface {
  public:
    virtual ~Surface() = default;
    // `activate` runs the default entry, for a surface that tells a click on the icon from a
    // request for the menu.
    virtual void put_up(const IconContent& content, std::function<void()> activate) = 0;
    virtual void take_down() = 0;
    // Whether the desktop shows the icon that is up.
    virtual bool shown() const = 0;
};

std::unique_ptr<Surface> make_indicator_surface(const IndicatorApi& api);
std::unique_ptr<Surface> make_status_icon_surface();

}  // namespace orvantix::platform::tray_gtk
